// An ordered queue of records written by a thread of its own, with a bound on the bytes waiting.
#include "zelvane/server/level_0/write_behind_queue.h"

#include <utility>

namespace zelvane {

WriteBehindQueue::WriteBehindQueue(Write write, size_t max_bytes)
    : write_(std::move(write)), max_bytes_(max_bytes), writer_([this] { writer_loop(); }) {}

WriteBehindQueue::~WriteBehindQueue() {
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    queued_.notify_one();
    writer_.join();
}

void WriteBehindQueue::rethrow_failure() const {
    if (failure_)
        std::rethrow_exception(failure_);
}

size_t WriteBehindQueue::held_bytes() const {
    const std::lock_guard lock(mutex_);
    return queued_bytes_ + spare_bytes_;
}

void WriteBehindQueue::push(const uint8_t *data, size_t size, const MetadatumRecord &index, uint64_t file_number,
                            uint64_t start, uint64_t index_start) {
    PendingRecord record;
    {
        const std::lock_guard lock(mutex_);
        rethrow_failure();
        if (!spare_.empty()) {
            spare_bytes_ -= spare_.back().capacity();
            record.data = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Copied before the lock is taken again: the writer goes on meanwhile.
    record.data.assign(data, data + size);
    record.index = index;
    record.file_number = file_number;
    record.start = start;
    record.index_start = index_start;
    const size_t bytes = record.data.capacity();
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return failure_ || queue_.empty() || queued_bytes_ + bytes <= max_bytes_; });
    // Checked in the same hold of the lock that queues the record: a write that failed during the copy has left the
    // files before its own record, and nothing may be written after it.
    rethrow_failure();
    queued_bytes_ += bytes;
    queue_.push_back(std::move(record));
    lock.unlock();
    queued_.notify_one();
}

void WriteBehindQueue::flush() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return failure_ || queue_.empty(); });
    rethrow_failure();
}

void WriteBehindQueue::wait_written(uint64_t file_number, uint64_t end) {
    std::unique_lock lock(mutex_);
    // Records are written in the order of their places, so the front one is the first still missing.
    written_.wait(lock, [&] {
        if (failure_ || queue_.empty())
            return true;
        const PendingRecord &first = queue_.front();
        return first.file_number > file_number || (first.file_number == file_number && first.start >= end);
    });
}

void WriteBehindQueue::writer_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        // The front record stays in the queue, and in place, while it is written: the caller only adds at the back.
        const PendingRecord &record = queue_.front();
        lock.unlock();
        std::exception_ptr failure;
        try {
            write_(record);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        PendingRecord done = std::move(queue_.front());
        queue_.pop_front();
        const size_t bytes = done.data.capacity();
        queued_bytes_ -= bytes;
        // A buffer keeps the size of the largest record it held, so what is kept for reuse is bounded by its bytes.
        if (spare_bytes_ + bytes <= max_bytes_) {
            spare_bytes_ += bytes;
            spare_.push_back(std::move(done.data));
        }
        if (failure) {
            // What follows a record that is not on disk is not written either.
            failure_ = failure;
            queue_.clear();
            queued_bytes_ = 0;
        }
        written_.notify_all();
    }
}

} // namespace zelvane
