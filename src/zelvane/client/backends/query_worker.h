// A backend's refresh of its collection list: the one thread that runs it, and the state, change count and error
// text that the GUI polls.
#pragma once

#include "zelvane/client/backends/request_state.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

// Threads: request and stop_and_join on the GUI thread (stop_and_join also from the owning backend's destructor);
// the refresh, publish and set_error on the query thread (publish also on the GUI thread, for backends that list
// without a thread); state, mark_done and error on any thread. The thread starts with the first request and then
// waits for the next one, so a backend that is never listed starts none. The refresh runs with no lock held;
// publish takes the lock that request checks under, so a request never starts a second refresh beside one that is
// ending. Anything the refresh throws ends it as FAILED with the owner's text, so the thread never dies with an
// exception.
class QueryWorker {
public:
    // What request did.
    enum class Start { STOPPING, ALREADY_RUNNING, STARTED };

    // `stop` is the owner's stop flag and `logger` its logger (both outlive this); `refresh` runs once per request
    // on a thread named `thread_name`; `failure_text` turns what a refresh threw into the user's text.
    QueryWorker(const std::atomic<bool> &stop, const std::shared_ptr<spdlog::logger> &logger, const char *thread_name,
                std::function<void()> refresh, std::function<std::string(const std::exception &)> failure_text);
    // Joins the thread; the owner raises its stop flag first.
    ~QueryWorker();

    QueryWorker(const QueryWorker &) = delete;
    QueryWorker &operator=(const QueryWorker &) = delete;

    // Queues one refresh unless the owner stops or one is running. The change count starts again from 0: only the
    // end of this refresh is a change the poller has not seen.
    Start request();
    // Wakes the thread and joins it (the owner's stop flag is raised); a running refresh ends at its next stop check,
    // and a network call under way in it is aborted (the refresh runs in a CancelScope of the stop flag).
    void stop_and_join();

    // The state (one of RequestState); with `changes`, the changes not yet seen, which are then reset to 0.
    int state(int *changes = nullptr);
    // Stores the state and counts one change.
    void publish(RequestState value);
    // Stores DONE without counting a change: the user chose to go on without the list.
    void mark_done();
    std::string error() const;
    void set_error(const std::string &text);

private:
    void run();

    const std::atomic<bool> &stop;
    const std::shared_ptr<spdlog::logger> &logger;
    const std::string thread_name;
    const std::function<void()> refresh;
    const std::function<std::string(const std::exception &)> failure_text;

    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<std::int32_t> current{IDLE};
    std::atomic<std::int32_t> changes{0};
    std::unique_ptr<std::thread> thread; // under mutex

    mutable std::mutex error_mutex;
    std::string error_text;
};

// Names the calling thread for debuggers and `top`; the kernel keeps the first 15 characters. The backends' own
// threads (listing and loading) call it first thing.
void name_this_thread(const std::string &name);

} // namespace zelvane
