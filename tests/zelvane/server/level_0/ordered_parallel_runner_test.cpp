// Items run on workers, a bounded number at a time, and are finished in order; failures stop the finishing in turn.
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

TEST(OrderedParallelRunner, FinishesInOrderWithEachSlotUsedByOneItemAtATime) {
    OrderedParallelRunner runner(4);
    ASSERT_EQ(runner.workers(), 4u);
    for (const size_t slots : {1u, 3u, 5u}) {
        SCOPED_TRACE(slots);
        std::vector<std::atomic<int>> in_slot(slots);
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::vector<size_t> finished;
        std::vector<int> results(40, -1);
        runner.run(
            40, slots,
            [&](size_t item, size_t slot) {
                EXPECT_EQ(slot, item % slots);
                EXPECT_EQ(in_slot[slot].fetch_add(1), 0) << "slot " << slot << " shared";
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Later items finish their work sooner, so that the order of finishing is not the order of work.
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (40 - item % 7)));
                results[item] = static_cast<int>(item * item);
                --running;
                --in_slot[slot];
            },
            [&](size_t item, size_t slot) {
                EXPECT_EQ(slot, item % slots);
                EXPECT_EQ(results[item], static_cast<int>(item * item));
                finished.push_back(item);
            });
        ASSERT_EQ(finished.size(), 40u);
        for (size_t i = 0; i < finished.size(); ++i) {
            EXPECT_EQ(finished[i], i);
        }
        EXPECT_LE(most.load(), static_cast<int>(std::min<size_t>(slots, 4)));
    }
}

TEST(OrderedParallelRunner, AFailureIsThrownInItsTurnAfterTheItemsBeforeIt) {
    OrderedParallelRunner runner(3);
    struct Case {
        bool in_work;
        size_t failing;
    };
    for (const Case c : {Case{true, 0}, Case{true, 6}, Case{false, 6}, Case{true, 19}}) {
        std::vector<size_t> finished;
        std::atomic<int> running{0};
        try {
            runner.run(
                20, 4,
                [&](size_t item, size_t) {
                    ++running;
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    --running;
                    if (c.in_work && item == c.failing) {
                        throw std::runtime_error("work " + std::to_string(item));
                    }
                },
                [&](size_t item, size_t) {
                    if (!c.in_work && item == c.failing) {
                        throw std::runtime_error("finish " + std::to_string(item));
                    }
                    finished.push_back(item);
                });
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), (c.in_work ? "work " : "finish ") + std::to_string(c.failing));
        }
        EXPECT_EQ(finished.size(), c.failing);
        EXPECT_EQ(running.load(), 0) << "nothing runs once run has thrown";
    }
    // The runner is usable again after a failure.
    size_t count = 0;
    runner.run(
        5, 2, [](size_t, size_t) {}, [&](size_t, size_t) { ++count; });
    EXPECT_EQ(count, 5u);
}

} // namespace
} // namespace zelvane
