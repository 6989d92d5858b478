// Records handed over by one thread and written in their order by a thread of their own.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane {

// A tile record and its index record, waiting to be written where they were placed.
struct PendingRecord {
    std::vector<uint8_t> data;
    MetadatumRecord index{};
    uint64_t file_number = 0;
    uint64_t start = 0;       // in the data file
    uint64_t index_start = 0; // in the index file
};

// The caller's thread goes on while the system copies its records into the files. The buffers of queued records hold
// at most `max_bytes` (or one larger record); a push beyond waits for the writing. Buffers of written records are
// kept for the next ones, up to `max_bytes` of them. The first failure of `write` is kept: nothing queued after it is
// written, and every later push and flush rethrows it.
// push and flush are called by one thread; wait_written and held_bytes by any.
class WriteBehindQueue {
public:
    using Write = std::function<void(const PendingRecord &record)>;

    WriteBehindQueue(Write write, size_t max_bytes);
    // Writes what is queued (unless a write failed), then ends the writing thread.
    ~WriteBehindQueue();
    WriteBehindQueue(const WriteBehindQueue &) = delete;
    WriteBehindQueue &operator=(const WriteBehindQueue &) = delete;

    // Queues a copy of `size` bytes from `data` with its index record and places.
    void push(const uint8_t *data, size_t size, const MetadatumRecord &index, uint64_t file_number, uint64_t start,
              uint64_t index_start);
    // Returns once every record queued is written.
    void flush();
    // Returns once no record placed before `end` in data file `file_number` waits to be written (or a write failed:
    // the reader then finds the bytes missing).
    void wait_written(uint64_t file_number, uint64_t end);
    // Bytes of the buffers held: those of queued records and those kept for reuse.
    size_t held_bytes() const;

private:
    void writer_loop();
    // Throws the kept failure.
    void rethrow_failure() const;

    Write write_;
    size_t max_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;  // the writer: a record or the end
    std::condition_variable written_; // the caller and readers: a record written, or a failure
    std::deque<PendingRecord> queue_; // the front one is the one being written
    size_t queued_bytes_ = 0;         // capacity of the queued records' buffers
    bool quit_ = false;
    std::exception_ptr failure_;
    std::vector<std::vector<uint8_t>> spare_; // buffers of written records, for the next ones
    size_t spare_bytes_ = 0;                  // their capacity
    std::thread writer_;
};

} // namespace zelvane
