// Items run on workers, a bounded number at a time, and are finished in order; failures stop the finishing in turn.
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

// Runs 40 items at 1, 3 and 5 slots on four workers. Each slot may hold only one item's work at a
// time, and finishing must follow item order whatever order the work ends in.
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
                // Slots are handed out round robin: with 3 slots, item 7 gets slot 7 % 3 = 1.
                EXPECT_EQ(slot, item % slots);
                // fetch_add returns the count before this item entered, so anything but 0 means an
                // earlier item of the same slot is still in its work.
                EXPECT_EQ(in_slot[slot].fetch_add(1), 0) << "slot " << slot << " shared";
                const int now = ++running;
                // Raises `most` to the current concurrency. compare_exchange_weak reloads `seen`
                // when it fails, so the loop ends once another thread has stored a value at least
                // as high, or this one succeeds.
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Later items finish their work sooner, so that the order of finishing is not the order of work.
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (40 - item % 7)));
                // Written in the work and read in the finish of the same item, which shows that
                // the finish sees the work's result.
                results[item] = static_cast<int>(item * item);
                --running;
                // The slot is released last, after every write of this item.
                --in_slot[slot];
            },
            [&](size_t item, size_t slot) {
                EXPECT_EQ(slot, item % slots);
                // The item's finish sees the value its work stored.
                EXPECT_EQ(results[item], static_cast<int>(item * item));
                finished.push_back(item);
            });
        ASSERT_EQ(finished.size(), 40u);
        for (size_t i = 0; i < finished.size(); ++i) {
            // Finishing runs in exact item order 0, 1, …, 39.
            EXPECT_EQ(finished[i], i);
        }
        // The four workers and the caller, while it waits.
        EXPECT_LE(most.load(), static_cast<int>(std::min<size_t>(slots, 5)));
    }
}

// A failure in an item's work or finish surfaces from run only after all earlier items have
// finished. No later item finishes, and no work is still running when run throws.
TEST(OrderedParallelRunner, AFailureIsThrownInItsTurnAfterTheItemsBeforeIt) {
    OrderedParallelRunner runner(3);
    struct Case {
        bool in_work;
        size_t failing;
    };
    // Failing item and where it throws. For {false, 6}, finish throws at item 6, so exactly items
    // 0 to 5 finish.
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
            // Reached only if run returned without throwing.
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), (c.in_work ? "work " : "finish ") + std::to_string(c.failing));
        }
        // The count of finished items equals the failing index: every item before it finished, and
        // nothing after it.
        EXPECT_EQ(finished.size(), c.failing);
        EXPECT_EQ(running.load(), 0) << "nothing runs once run has thrown";
    }
    // The runner is usable again after a failure.
    size_t count = 0;
    // Two slots and no-op work; every one of the five items must still be finished.
    runner.run(
        5, 2, [](size_t, size_t) {}, [&](size_t, size_t) { ++count; });
    EXPECT_EQ(count, 5u);
}

// for_each runs each item at most once, and exactly once when nothing fails. Its width counts the
// workers plus the calling thread. From the failing item on, every item throws.
TEST(OrderedParallelRunner, ForEachRunsEveryItemOnceOnWorkersAndCallerAndReportsTheFirstFailure) {
    struct Case {
        size_t workers;
        size_t count;
        long failing; // -1: none
    };
    for (const Case c : {Case{0, 9, -1}, Case{3, 1, -1}, Case{3, 200, -1}, Case{3, 50, 17}, Case{0, 10, 4}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.count << " items, failing " << c.failing);
        OrderedParallelRunner runner(c.workers);
        EXPECT_EQ(runner.width(), c.workers + 1);
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<int> running{0};
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> on_caller{0};
        try {
            runner.for_each(c.count, [&](size_t item) {
                ++running;
                ++runs[item];
                if (std::this_thread::get_id() == caller) {
                    ++on_caller;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                --running;
                // Every item from `failing` upward throws, so several may fail at once. Only the
                // lowest item's message must come out.
                if (static_cast<long>(item) == c.failing || (c.failing >= 0 && static_cast<long>(item) > c.failing)) {
                    throw std::runtime_error("item " + std::to_string(item));
                }
            });
            // Only the case without a failure reaches this line without an exception.
            EXPECT_EQ(c.failing, -1) << "no error";
        } catch (const std::runtime_error &e) {
            // Later items may have failed too; the first one's message is the one reported.
            EXPECT_EQ(std::string(e.what()), "item " + std::to_string(c.failing));
        }
        // for_each waits for items in flight before it returns or throws.
        EXPECT_EQ(running.load(), 0) << "nothing runs once for_each has returned";
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_LE(runs[i].load(), 1) << "item " << i;
            if (c.failing < 0) {
                EXPECT_EQ(runs[i].load(), 1) << "item " << i;
            }
        }
        // With no workers every item runs on the caller, and the first failure stops the loop. For
        // {0, 10, 4}, items 0 to 4 run: min(5, 10) = 5.
        if (c.workers == 0) {
            EXPECT_EQ(on_caller.load(), static_cast<int>(std::min<long>(c.failing < 0 ? c.count : c.failing + 1,
                                                                        static_cast<long>(c.count))));
        }
    }
}

// An ordered run on a second thread and for_each rounds on the main thread share two workers. Each
// must keep its own guarantees.
TEST(OrderedParallelRunner, CallersOnSeveralThreadsShareTheWorkers) {
    // A stage's own items and its background writer's run at the same time on one pool.
    OrderedParallelRunner runner(2);
    std::vector<size_t> finished;
    std::thread background([&] {
        runner.run(
            30, 3, [](size_t, size_t) { std::this_thread::sleep_for(std::chrono::microseconds(100)); },
            [&](size_t item, size_t) { finished.push_back(item); });
    });
    std::atomic<int> sum{0};
    // 20 rounds of items 0 to 9, each round adding 45, so the sum must reach 900.
    for (int round = 0; round < 20; ++round) {
        runner.for_each(10, [&](size_t item) { sum += static_cast<int>(item); });
    }
    // Joined before `finished` is read, since the background thread writes it.
    background.join();
    EXPECT_EQ(sum.load(), 20 * 45);
    ASSERT_EQ(finished.size(), 30u);
    for (size_t i = 0; i < finished.size(); ++i) {
        EXPECT_EQ(finished[i], i);
    }
}

// With zero workers, each item's work is followed at once by its finish on the calling thread.
// Slots still go round robin: item 2 of 2 slots gets slot 0.
TEST(OrderedParallelRunner, WithoutThreadsEverythingRunsOnTheCallerInOrder) {
    OrderedParallelRunner runner(0);
    std::vector<std::string> steps;
    const std::thread::id caller = std::this_thread::get_id();
    runner.run(
        3, 2,
        [&](size_t item, size_t slot) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            steps.push_back("w" + std::to_string(item) + "/" + std::to_string(slot));
        },
        [&](size_t item, size_t) { steps.push_back("f" + std::to_string(item)); });
    EXPECT_EQ(steps, (std::vector<std::string>{"w0/0", "f0", "w1/1", "f1", "w2/0", "f2"}));
    EXPECT_EQ(engine_workers(3), 3u);
    // A request of 0 still yields at least one.
    EXPECT_GE(engine_workers(0), 1u);
    // In both cases checked, the pool has one worker fewer than the count asked for.
    EXPECT_EQ(make_engine_pool(1)->workers(), 0u);
    EXPECT_EQ(make_engine_pool(4)->workers(), 3u);
}

} // namespace
} // namespace zelvane
