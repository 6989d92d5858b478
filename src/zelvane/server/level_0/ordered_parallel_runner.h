// Work items run on worker threads and finished on the calling thread in their order: the tile writers encode
// several tiles at once and still append them one after the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane {

class OrderedParallelRunner {
public:
    // Starts `workers` threads (at least 1); they wait for work until the destructor stops and joins them.
    explicit OrderedParallelRunner(size_t workers);
    ~OrderedParallelRunner();
    OrderedParallelRunner(const OrderedParallelRunner &) = delete;
    OrderedParallelRunner &operator=(const OrderedParallelRunner &) = delete;

    // Runs work(i, slot) for every i in [0, count) on the workers, at most `slots` items at a time, and finish(i,
    // slot) on the calling thread for i = 0, 1, ... as soon as item i is done; the slot (i % slots) is then free for
    // item i + slots. A failure of work(i) is rethrown in item i's turn, after the items before it were finished and
    // once no item is running any more; nothing after it is finished. A failure of finish does the same.
    void run(size_t count, size_t slots, const std::function<void(size_t item, size_t slot)> &work,
             const std::function<void(size_t item, size_t slot)> &finish);

    size_t workers() const { return threads_.size(); }

private:
    struct Job {
        size_t item = 0;
        size_t slot = 0;
    };
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    bool stop_ = false;
    std::vector<Job> queue_;
    const std::function<void(size_t, size_t)> *work_ = nullptr;
    std::vector<char> done_;
    std::vector<std::exception_ptr> failures_;
    size_t running_ = 0;
    std::vector<std::thread> threads_;
};

// Worker threads for encoding tiles: the cores beside the one that runs the stage, at least one.
size_t tile_encode_workers();

} // namespace zelvane
