/*
 * Checks BesideTask with the same cases as BesideFill (last start wins, one rethrow of a failure,
 * a destructor that waits), plus running(), which is true only while the started function has not
 * yet returned.
 */
#include "zelvane/server/level_0/beside_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zelvane {
namespace {

TEST(BesideTask, FinishGivesTheResultOfTheFillStartedLastAndThenNothing) {
    BesideTask fill;
    EXPECT_FALSE(fill.finish().has_value());
    fill.start([] { return 3; });
    fill.start([] { return 7; });
    EXPECT_EQ(fill.finish(), 7);
    EXPECT_FALSE(fill.finish().has_value());
}

TEST(BesideTask, AFailureIsThrownByFinishOnceAndTheNextFillRuns) {
    BesideTask fill;
    fill.start([]() -> int { throw std::runtime_error("tile 4 failed"); });
    EXPECT_THROW(
        {
            try {
                fill.finish();
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "tile 4 failed");
                throw;
            }
        },
        std::runtime_error);
    // After the rethrow the failure is spent: finish() is back to empty, and a new start works as
    // usual.
    EXPECT_FALSE(fill.finish().has_value());
    fill.start([] { return 1; });
    EXPECT_EQ(fill.finish(), 1);
}

TEST(BesideTask, TheDestructorWaitsForAFillInFlight) {
    std::atomic<bool> done{false};
    {
        BesideTask fill;
        fill.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
            return 0;
        });
    }
    EXPECT_TRUE(done);
}

TEST(BesideTask, RunningUntilTheTaskEnds) {
    BesideTask task;
    EXPECT_FALSE(task.running());
    std::atomic<bool> release{false};
    task.start([&] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 5;
    });
    // The function spins until release is set, so it cannot have returned yet.
    EXPECT_TRUE(task.running());
    release = true;
    // Polls for up to about 10 s; running() turns false as soon as the function returns, before
    // finish() has collected the 5.
    for (int i = 0; i < 10000 && task.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(task.running());
    EXPECT_EQ(task.finish(), 5);
    // Collecting the result does not start the function again.
    EXPECT_FALSE(task.running());
}

} // namespace
} // namespace zelvane
