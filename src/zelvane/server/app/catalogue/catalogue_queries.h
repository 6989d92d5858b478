// The catalogue's query thread: a queue of query kinds, run one at a time off the GUI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

// Threads: the GUI thread constructs it (which starts the thread), queues, polls current and stops it; tests may wait
// for idle on any thread; `run` is called on the query thread only, with no lock of this class held. The GUI never
// waits for a query: queueing and polling take the lock only to read or change the queue. What `run` throws is
// logged and the thread goes on with the next kind.
class CatalogueQueries {
public:
    // `logger` outlives this; `run` runs one kind. Throws std::system_error when the thread cannot start.
    CatalogueQueries(std::shared_ptr<spdlog::logger> logger, std::function<void(int32_t)> run);
    // stop().
    ~CatalogueQueries();
    CatalogueQueries(const CatalogueQueries &) = delete;
    CatalogueQueries &operator=(const CatalogueQueries &) = delete;

    // The kind being run; 0 while idle.
    int32_t current();
    // Adds the kinds to the queue in one step (each held at most once) and wakes the thread.
    void queue(std::initializer_list<int32_t> kinds);
    // Waits until the queue is empty and no query runs; false when the time passed first.
    bool wait_for_idle(std::chrono::milliseconds timeout);
    // Lets a running query end, drops the queued ones and joins the thread; idempotent.
    void stop();

private:
    void handle_queries();

    const std::shared_ptr<spdlog::logger> logger;
    const std::function<void(int32_t)> run;
    std::mutex mutex;
    std::condition_variable condition;
    std::set<int32_t> pending;
    int32_t current_kind = 0;
    bool stop_requested = false; // under mutex
    std::unique_ptr<std::thread> thread;
};

} // namespace zelvane
