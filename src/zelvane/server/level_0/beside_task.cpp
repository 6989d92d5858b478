// A task that runs beside its caller.
#include "zelvane/server/level_0/beside_task.h"

#include <utility>

namespace zelvane {

BesideTask::~BesideTask() {
    if (thread_.joinable())
        thread_.join();
}

void BesideTask::start(std::function<int()> task) {
    finish();
    // Reset before the new thread exists, so running() stops seeing the last task's true and
    // reports the new task as running.
    done_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this, task = std::move(task)] {
        try {
            result_ = task();
        } catch (...) {
            failure_ = std::current_exception();
        }
        // Set on both the success and failure paths after result_ or failure_ is written; the
        // release pairs with running()'s acquire load.
        done_.store(true, std::memory_order_release);
    });
}

std::optional<int> BesideTask::finish() {
    if (!thread_.joinable())
        return std::nullopt;
    thread_.join();
    // Clearing failure_ keeps an old failure from being rethrown after a later task succeeds.
    if (const std::exception_ptr failure = std::exchange(failure_, nullptr))
        std::rethrow_exception(failure);
    return result_;
}

} // namespace zelvane
