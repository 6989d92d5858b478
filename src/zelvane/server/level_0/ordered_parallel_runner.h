// The Engine's worker pool: numbered work items run on worker threads, either all at once (for_each) or finished in
// their order on the calling thread (run), so that spectra, gridding, encoding, merging and the pyramid use every core
// and still write their files exactly as one thread would.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane {

// Several threads may call for_each and run at the same time (a stage and its background writer); their items share
// the workers first come, first served. A pool without threads runs everything on the calling thread, in order.
class OrderedParallelRunner {
public:
    // Starts `workers` threads (0: none, items run on the caller); they wait for work until the destructor stops and
    // joins them.
    explicit OrderedParallelRunner(size_t workers);
    ~OrderedParallelRunner();
    OrderedParallelRunner(const OrderedParallelRunner &) = delete;
    OrderedParallelRunner &operator=(const OrderedParallelRunner &) = delete;

    // Runs work(i, slot) for every i in [0, count) on the workers (and on the calling thread while it waits), at most
    // `slots` items at a time, and finish(i, slot) on the calling thread for i = 0, 1, ... once item i is done; the
    // slot (i % slots) is then free for item i + slots. A failure of work(i) is rethrown in item i's turn, after the
    // items before it were finished and once no item is running any more; nothing after it is finished. A failure of
    // finish does the same.
    void run(size_t count, size_t slots, const std::function<void(size_t item, size_t slot)> &work,
             const std::function<void(size_t item, size_t slot)> &finish);

    // Runs work(i) for every i in [0, count) on the workers and the calling thread and returns when all are done. After
    // a failure no further item starts; once none runs, the failure of the lowest item is rethrown.
    void for_each(size_t count, const std::function<void(size_t item)> &work);

    // Worker threads (0 when the caller does all the work).
    size_t workers() const { return threads_.size(); }
    // Threads that work on a for_each: the workers and the caller.
    size_t width() const { return threads_.size() + 1; }

private:
    // One call's items: those below `limit` may be taken, `next` is the first not yet taken.
    struct Group {
        const std::function<void(size_t, size_t)> *work = nullptr;
        size_t slots = 1;
        size_t count = 0;
        size_t limit = 0;
        size_t next = 0;
        size_t running = 0;
        std::vector<char> done;
        std::vector<std::exception_ptr> failures;
    };
    void worker_loop();
    // Takes the next item of the first group that has one; false when there is none.
    bool take(Group *&group, size_t &item);
    void execute(Group &group, size_t item, std::unique_lock<std::mutex> &lock);
    void withdraw(Group &group, std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    bool stop_ = false;
    std::deque<Group *> groups_;
    std::vector<std::thread> threads_;
};

// Threads of work for a worker-pool size setting: the setting itself, or every core for 0.
size_t engine_workers(size_t requested);

// The pool for `workers` threads of work (engine_workers of it): the calling thread and workers - 1 more.
std::shared_ptr<OrderedParallelRunner> make_engine_pool(size_t workers);

// Worker threads for encoding tiles: the cores beside the one that runs the stage, at least one.
size_t tile_encode_workers();

} // namespace zelvane
