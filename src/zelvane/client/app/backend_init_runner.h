// Runs the start-up work that brings the configured backends up on a thread of its own, again on request, without
// ever making the caller wait for a run in progress.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace zelvane {

// Any thread may request a run. A request while a run is in progress is remembered and served by the same thread
// right after it, so the GUI thread never joins a busy thread (a run may be waiting for something only the GUI can
// provide, such as the public backend's login). The destructor waits for the runs in progress.
class BackendInitRunner {
public:
    explicit BackendInitRunner(std::function<void()> run);
    ~BackendInitRunner();
    BackendInitRunner(const BackendInitRunner &) = delete;
    BackendInitRunner &operator=(const BackendInitRunner &) = delete;

    // Starts a run, or queues one more after the current run; returns at once.
    void request_run();
    // True while a run is in progress or queued.
    bool busy() const;
    // Runs started so far (a queued run counts when it starts).
    int runs_started() const;

private:
    void loop();

    std::function<void()> run;
    mutable std::mutex mutex;
    bool running = false;
    bool again = false;
    int started = 0;
    std::thread thread;
};

} // namespace zelvane
