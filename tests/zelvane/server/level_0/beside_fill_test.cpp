/*
 * Checks BesideFill, which runs an int-returning function from start() and yields its result
 * through finish() as an optional: only the last start counts, a thrown error comes out of
 * finish() once, and destruction waits.
 */
#include "zelvane/server/level_0/beside_fill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zelvane {
namespace {

TEST(BesideFill, FinishGivesTheResultOfTheFillStartedLastAndThenNothing) {
    BesideFill fill;
    EXPECT_FALSE(fill.finish().has_value());
    fill.start([] { return 3; });
    fill.start([] { return 7; });
    // Only the later start's 7 comes back; the 3 is never reported, not even by the next finish().
    EXPECT_EQ(fill.finish(), 7);
    EXPECT_FALSE(fill.finish().has_value());
}

TEST(BesideFill, AFailureIsThrownByFinishOnceAndTheNextFillRuns) {
    BesideFill fill;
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
    EXPECT_FALSE(fill.finish().has_value());
    fill.start([] { return 1; });
    EXPECT_EQ(fill.finish(), 1);
}

TEST(BesideFill, TheDestructorWaitsForAFillInFlight) {
    std::atomic<bool> done{false};
    {
        BesideFill fill;
        fill.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
            return 0;
        });
    }
    // Read only after the scope closes, so it is true only if the destructor waited out the 50 ms
    // sleep.
    EXPECT_TRUE(done);
}

} // namespace
} // namespace zelvane
