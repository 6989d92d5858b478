#include "zelvane/server/level_0/write_behind_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

// A write that fails once the caller has begun to hand over the next record: the next record must then be neither
// queued behind the failure nor written, whichever of the two ends first.
TEST(WriteBehindQueue, NothingHandedOverWhileAWriteFailsIsWritten) {
    std::mutex mutex;
    std::condition_variable handing_over;
    bool second_push = false;
    std::vector<uint64_t> written;
    // Large enough that its copy outlasts the failing write's wake-up.
    const std::vector<uint8_t> second(size_t{16} << 20, 7);
    {
        WriteBehindQueue queue(
            [&](const PendingRecord &record) {
                if (record.start == 0) {
                    std::unique_lock lock(mutex);
                    handing_over.wait(lock, [&] { return second_push; });
                    throw std::runtime_error("disk full");
                }
                written.push_back(record.start);
            },
            size_t{256} << 20);
        const uint8_t first[16] = {};
        queue.push(first, sizeof first, {}, 0, 0, 0);
        {
            const std::lock_guard lock(mutex);
            second_push = true;
        }
        handing_over.notify_all();
        // The failure shows at this push or, when the record was queued before it, at the flush.
        const auto push_and_flush = [&] {
            queue.push(second.data(), second.size(), {}, 0, sizeof first, 88);
            queue.flush();
        };
        try {
            push_and_flush();
            ADD_FAILURE() << "the failed write was not passed on";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "disk full");
        }
        EXPECT_THROW(queue.flush(), std::runtime_error);
    }
    EXPECT_TRUE(written.empty()) << written.size() << " records written after the failure";
}

// Buffers keep the size of the largest record they held. Records of mixed sizes, queued faster than they are written,
// must not leave the queue holding more than its bound for queued records and as much again for reuse.
TEST(WriteBehindQueue, BuffersOfMixedRecordsStayWithinTwiceTheBound) {
    constexpr size_t BOUND = size_t{1} << 20;
    const std::vector<uint8_t> large(BOUND / 2, 1);
    const std::vector<uint8_t> small(1024, 2);
    size_t most = 0;
    size_t written = 0;
    {
        WriteBehindQueue queue(
            [&](const PendingRecord &) {
                // A slow disk: the queue fills.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++written;
            },
            BOUND);
        std::mt19937 pick(5);
        for (int i = 0; i < 1000; ++i) {
            const std::vector<uint8_t> &record = pick() % 8 == 0 ? large : small;
            queue.push(record.data(), record.size(), {}, 0, static_cast<uint64_t>(i), 0);
            most = std::max(most, queue.held_bytes());
        }
        queue.flush();
        most = std::max(most, queue.held_bytes());
    }
    EXPECT_EQ(written, 1000U);
    EXPECT_LE(most, 2 * BOUND);
    EXPECT_GE(most, large.size()) << "the buffers held are not counted";
}

} // namespace
} // namespace zelvane
