// Worker threads that run numbered work items, finished in order on the calling thread.
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include <algorithm>

namespace zelvane {

OrderedParallelRunner::OrderedParallelRunner(size_t workers) {
    const size_t count = std::max<size_t>(workers, 1);
    threads_.reserve(count);
    for (size_t t = 0; t < count; ++t) {
        threads_.emplace_back([this] { worker_loop(); });
    }
}

OrderedParallelRunner::~OrderedParallelRunner() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_ready_.notify_all();
    for (auto &thread : threads_) {
        thread.join();
    }
}

void OrderedParallelRunner::worker_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        const Job job = queue_.front();
        queue_.erase(queue_.begin());
        ++running_;
        const auto *work = work_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*work)(job.item, job.slot);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failures_[job.item] = failure;
        done_[job.item] = 1;
        --running_;
        work_done_.notify_all();
    }
}

void OrderedParallelRunner::run(size_t count, size_t slots, const std::function<void(size_t, size_t)> &work,
                                const std::function<void(size_t, size_t)> &finish) {
    if (count == 0) {
        return;
    }
    slots = std::max<size_t>(slots, 1);
    {
        const std::lock_guard lock(mutex_);
        work_ = &work;
        done_.assign(count, 0);
        failures_.assign(count, nullptr);
        queue_.clear();
    }
    size_t submitted = 0;
    // Waits until no item runs, so that no worker touches the caller's buffers after run returns or throws.
    const auto drain = [this] {
        std::unique_lock lock(mutex_);
        queue_.clear();
        work_done_.wait(lock, [this] { return running_ == 0; });
    };
    for (size_t item = 0; item < count; ++item) {
        std::exception_ptr failure;
        {
            std::unique_lock lock(mutex_);
            const size_t limit = std::min(count, item + slots);
            if (submitted < limit) {
                for (; submitted < limit; ++submitted) {
                    queue_.push_back({submitted, submitted % slots});
                }
                work_ready_.notify_all();
            }
            work_done_.wait(lock, [this, item] { return done_[item] != 0; });
            failure = failures_[item];
        }
        if (failure) {
            drain();
            std::rethrow_exception(failure);
        }
        try {
            finish(item, item % slots);
        } catch (...) {
            drain();
            throw;
        }
    }
}

size_t tile_encode_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

} // namespace zelvane
