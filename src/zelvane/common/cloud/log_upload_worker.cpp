// The shared log-upload worker.
#include "zelvane/common/cloud/log_upload_worker.h"

#include "zelvane/common/base/cancel_scope.h"

namespace zelvane {

// A capacity of 0 becomes 1 so that submit can ever accept a task. The thread gets its own copy of
// state_, never `this`, so it can finish after the object is gone.
LogUploadWorker::LogUploadWorker(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {
    thread_ = std::thread(&LogUploadWorker::run, state_);
}

// Clearing the queue under the lock drops the waiting tasks at once, and raising cancel makes the
// running task's network calls give up. When the last holder was a task's captures this runs on
// the worker thread, where joining would wait on itself, so the thread is detached and ends using
// its own copy of the state.
LogUploadWorker::~LogUploadWorker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->cancel = true;
        state_->tasks.clear();
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

bool LogUploadWorker::submit(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        // Refusals after stopping began are counted as dropped too.
        if (state_->stopping || state_->tasks.size() >= state_->capacity) {
            ++state_->dropped;
            return false;
        }
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

bool LogUploadWorker::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [this] { return state_->tasks.empty() && !state_->busy; });
}

std::size_t LogUploadWorker::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

void LogUploadWorker::run(std::shared_ptr<State> state) {
    const CancelScope closing(state->cancel);
    std::unique_lock lock(state->mutex);
    while (true) {
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        // Returns even with tasks queued; the destructor that set stopping has already cleared
        // them.
        if (state->stopping) {
            return;
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->busy = true;
        // Released while the task runs so submit, dropped and the destructor never wait on the
        // network.
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failed upload only loses its lines; the worker goes on.
        }
        // Captures are destroyed before relocking: they may hold the last reference to the worker,
        // whose destructor takes this same mutex.
        task = nullptr;
        lock.lock();
        state->busy = false;
        if (state->tasks.empty()) {
            state->idle.notify_all();
        }
    }
}

// A weak reference lets the worker end with its last holder; the next call then starts a fresh
// worker and thread.
std::shared_ptr<LogUploadWorker> LogUploadWorker::shared() {
    static std::mutex mutex;
    static std::weak_ptr<LogUploadWorker> current;
    std::lock_guard lock(mutex);
    auto worker = current.lock();
    if (!worker) {
        worker = std::make_shared<LogUploadWorker>(SHARED_CAPACITY);
        current = worker;
    }
    return worker;
}

} // namespace zelvane
