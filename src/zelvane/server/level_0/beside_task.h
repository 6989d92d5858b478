// A task (a fill of tiles, the writing of a row of them) that runs beside its caller.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace zelvane {

// Runs one task on a thread of its own while the caller goes on (making the next batch, filling the next row). The
// caller takes the task's result, or its failure, back with finish before anything else reads or changes what the
// task works on.
class BesideTask {
public:
    BesideTask() = default;
    // A task in flight ends first; its failure no longer matters.
    ~BesideTask();
    BesideTask(const BesideTask &) = delete;
    BesideTask &operator=(const BesideTask &) = delete;

    // Starts `task` after the one before has been finished.
    void start(std::function<int()> task);

    // Waits for the task started last and rethrows its failure; gives its result, or nothing when no task was
    // waiting to be finished.
    std::optional<int> finish();

    // A task started is still running (finish would wait for it).
    bool running() const { return thread_.joinable() && !done_.load(std::memory_order_acquire); }

private:
    std::thread thread_;
    int result_ = 0;
    std::exception_ptr failure_;
    std::atomic<bool> done_{false};
};

} // namespace zelvane
