// The one background worker that sends uploaded log lines, with a short queue so that logging never waits on the
// network and a burst of errors never makes a burst of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zelvane {

class LogUploadWorker {
public:
    using Task = std::function<void()>;

    explicit LogUploadWorker(std::size_t capacity);
    // Drops the tasks still waiting, aborts the network calls of the one under way (it runs in a CancelScope) and
    // waits for it: the program's end never waits for a log upload to a silent server.
    ~LogUploadWorker();

    LogUploadWorker(const LogUploadWorker &) = delete;
    LogUploadWorker &operator=(const LogUploadWorker &) = delete;

    // Queues the task; false, and the task dropped, when the queue is full.
    bool submit(Task task);

    // True once no task waits or runs, false when the time passed first.
    bool wait_idle(std::chrono::milliseconds timeout);

    // Tasks refused because the queue was full.
    std::size_t dropped() const;

    // The worker that all log-upload sinks of the process share; it lives while one of them holds it.
    static std::shared_ptr<LogUploadWorker> shared();

    static constexpr std::size_t SHARED_CAPACITY = 4;

private:
    // Shared with the thread, so that a worker released on its own thread (the last holder can be a task's
    // captures) leaves the thread valid state to finish with.
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        const std::size_t capacity;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<Task> tasks;
        bool busy = false;
        bool stopping = false;
        // Raised with `stopping`; read by the task's network calls without the lock.
        std::atomic<bool> cancel{false};
        std::size_t dropped = 0;
    };

    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace zelvane
