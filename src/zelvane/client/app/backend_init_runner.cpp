// Start-up runs on a thread of their own.
#include "zelvane/client/app/backend_init_runner.h"

namespace zelvane {

BackendInitRunner::BackendInitRunner(std::function<void()> run) : run(std::move(run)) {}

BackendInitRunner::~BackendInitRunner() {
    std::thread last;
    {
        std::lock_guard lock(mutex);
        again = false;
        last = std::move(thread);
    }
    if (last.joinable()) {
        last.join();
    }
}

void BackendInitRunner::request_run() {
    std::lock_guard lock(mutex);
    if (running) {
        again = true;
        return;
    }
    // The previous thread cleared `running` as its last step under this lock, so this join does not wait for work.
    if (thread.joinable()) {
        thread.join();
    }
    running = true;
    ++started;
    thread = std::thread(&BackendInitRunner::loop, this);
}

bool BackendInitRunner::busy() const {
    std::lock_guard lock(mutex);
    return running;
}

int BackendInitRunner::runs_started() const {
    std::lock_guard lock(mutex);
    return started;
}

void BackendInitRunner::loop() {
    for (;;) {
        run();
        std::lock_guard lock(mutex);
        if (!again) {
            running = false;
            return;
        }
        again = false;
        ++started;
    }
}

} // namespace zelvane
