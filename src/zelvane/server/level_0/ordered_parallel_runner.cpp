// The Engine's worker pool: groups of numbered items shared by the workers, finished in order or awaited together.
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include "zelvane/server/level_0/stage1_step_timer.h"

#include <algorithm>
#include <memory>

namespace zelvane {

// Each thread runs worker_loop until the destructor sets stop_; with zero workers, run and
// for_each do all their work on the caller.
OrderedParallelRunner::OrderedParallelRunner(size_t workers) {
    threads_.reserve(workers);
    for (size_t t = 0; t < workers; ++t) {
        threads_.emplace_back([this] { worker_loop(); });
    }
}

OrderedParallelRunner::~OrderedParallelRunner() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker checking its wait predicate cannot miss it.
        stop_ = true;
    }
    work_ready_.notify_all();
    for (auto &thread : threads_) {
        thread.join();
    }
}

bool OrderedParallelRunner::take(Group *&group, size_t &item) {
    // Groups are scanned in the order they were pushed, so an earlier call's items are taken
    // before a later call's.
    for (Group *g : groups_) {
        if (g->next < g->limit) {
            group = g;
            item = g->next++;
            return true;
        }
    }
    return false;
}

// The item runs with the lock released; `running` stays raised meanwhile, so withdraw and for_each
// wait for it. The slot is item % slots: with 4 slots, item 9 gets slot 1.
void OrderedParallelRunner::execute(Group &group, size_t item, std::unique_lock<std::mutex> &lock) {
    ++group.running;
    lock.unlock();
    std::exception_ptr failure;
    try {
        (*group.work)(item, item % group.slots);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    group.failures[item] = failure;
    group.done[item] = 1;
    --group.running;
    // Items already taken still finish; lowering limit to next stops any further item of this
    // group from being handed out.
    if (failure) {
        // Nothing after a failure starts.
        group.limit = group.next;
    }
}

void OrderedParallelRunner::worker_loop() {
    Stage1StepTimer::mark_worker_thread();
    std::unique_lock lock(mutex_);
    while (true) {
        Group *group = nullptr;
        size_t item = 0;
        // stop_ is tested first, so once it is set take() is not called, group stays null and the
        // worker exits even if items remain.
        work_ready_.wait(lock, [&] { return stop_ || take(group, item); });
        if (group == nullptr) {
            return;
        }
        execute(*group, item, lock);
        work_done_.notify_all();
    }
}

void OrderedParallelRunner::withdraw(Group &group, std::unique_lock<std::mutex> &lock) {
    // No item may touch the caller's buffers once run or for_each has returned or thrown.
    group.limit = group.next;
    // The group lives on the caller's stack, so it may leave groups_ only once no worker is still
    // executing one of its items.
    work_done_.wait(lock, [&] { return group.running == 0; });
    groups_.erase(std::find(groups_.begin(), groups_.end(), &group));
}

void OrderedParallelRunner::run(size_t count, size_t slots, const std::function<void(size_t, size_t)> &work,
                                const std::function<void(size_t, size_t)> &finish) {
    if (count == 0) {
        return;
    }
    // A slot count of 0 is treated as 1.
    slots = std::max<size_t>(slots, 1);
    if (threads_.empty()) {
        // Without workers each item's work and finish run back to back, so a throwing work(i)
        // leaves finish(i) and every later item unrun.
        for (size_t item = 0; item < count; ++item) {
            work(item, item % slots);
            finish(item, item % slots);
        }
        return;
    }
    Group group;
    group.work = &work;
    group.slots = slots;
    group.count = count;
    // Only the first `slots` items may start at first: with count 10 and slots 4, items 0 to 3.
    group.limit = std::min(count, slots);
    group.done.assign(count, 0);
    group.failures.assign(count, nullptr);
    std::unique_lock lock(mutex_);
    groups_.push_back(&group);
    work_ready_.notify_all();
    for (size_t item = 0; item < count; ++item) {
        // While item `item` is not done the caller works on the items free to start, as the workers do.
        while (group.done[item] == 0) {
            if (group.next < group.limit) {
                // The caller executes a free item itself rather than idling while it waits for the
                // item whose turn it is.
                execute(group, group.next++, lock);
                work_done_.notify_all();
                continue;
            }
            // Wakes when the awaited item is done or when a finish raised the limit and another
            // item can be started.
            work_done_.wait(lock, [&] { return group.done[item] != 0 || group.next < group.limit; });
        }
        if (const std::exception_ptr failure = group.failures[item]) {
            withdraw(group, lock);
            std::rethrow_exception(failure);
        }
        // finish runs without the lock, so workers keep executing the items already allowed.
        lock.unlock();
        try {
            finish(item, item % slots);
        } catch (...) {
            lock.lock();
            withdraw(group, lock);
            throw;
        }
        lock.lock();
        // The slot of this item is free for the item `slots` further on.
        const size_t limit = std::min(count, item + 1 + slots);
        if (group.limit < limit) {
            group.limit = limit;
            work_ready_.notify_all();
        }
    }
    withdraw(group, lock);
}

void OrderedParallelRunner::for_each(size_t count, const std::function<void(size_t)> &work) {
    if (count == 0) {
        return;
    }
    if (threads_.empty() || count == 1) {
        for (size_t item = 0; item < count; ++item) {
            work(item);
        }
        return;
    }
    // The adapter lives in this call's frame; group.work points at it, and the group leaves
    // groups_ before the frame goes.
    const std::function<void(size_t, size_t)> adapter = [&work](size_t item, size_t) { work(item); };
    Group group;
    group.work = &adapter;
    group.count = count;
    // for_each has no slot window: every item may be taken at once, and all use slot 0 through the
    // adapter.
    group.limit = count;
    group.done.assign(count, 0);
    group.failures.assign(count, nullptr);
    std::unique_lock lock(mutex_);
    groups_.push_back(&group);
    work_ready_.notify_all();
    // The caller works on its own items too, then waits for those the workers took.
    while (group.next < group.limit) {
        const size_t item = group.next++;
        execute(group, item, lock);
    }
    // Waits for items the workers took before the group leaves groups_, even after the caller's
    // own items have failed.
    work_done_.wait(lock, [&] { return group.running == 0; });
    groups_.erase(std::find(groups_.begin(), groups_.end(), &group));
    // Scanning from item 0 rethrows the failure of the lowest item.
    for (const std::exception_ptr &failure : group.failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

size_t engine_workers(size_t requested) {
    if (requested != 0) {
        return requested;
    }
    // hardware_concurrency() may return 0 when unknown; the max keeps the result at least 1.
    return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

std::shared_ptr<OrderedParallelRunner> make_engine_pool(size_t workers) {
    // engine_workers is at least 1, so the subtraction cannot wrap: 8 threads of work give 7
    // workers plus the caller.
    return std::make_shared<OrderedParallelRunner>(engine_workers(workers) - 1);
}

size_t tile_encode_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    // An unknown core count (0) or a single core still gives one worker.
    return cores > 1 ? cores - 1 : 1;
}

} // namespace zelvane
