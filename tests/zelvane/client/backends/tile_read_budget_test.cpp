#include "zelvane/client/backends/tile_read_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// Readers together never hold more than the budget; one waiting is let in as soon as another gives its share back.
TEST(TileReadBudget, ReadsTogetherNeverHoldMoreThanTheBudget) {
    TileReadBudget budget(100);
    auto first = budget.take(60, {});
    ASSERT_TRUE(first.granted());
    EXPECT_EQ(budget.in_use(), 60u);
    std::atomic<bool> second_in{false};
    auto second = std::async(std::launch::async, [&] {
        auto share = budget.take(60, {});
        second_in = true;
        return share.granted();
    });
    // Still waiting while the first holds its share.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(second_in);
    first = TileReadBudget::Share();
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(budget.in_use(), 0u);
}

// A read larger than the whole budget runs alone; a waiting read gives up once its backend stops.
TEST(TileReadBudget, AnOversizeReadRunsAloneAndAStopEndsTheWait) {
    TileReadBudget budget(100);
    auto large = budget.take(1000, {});
    ASSERT_TRUE(large.granted());
    EXPECT_EQ(budget.in_use(), 100u);
    std::atomic<bool> stopping{false};
    auto waiting =
        std::async(std::launch::async, [&] { return budget.take(1, [&] { return stopping.load(); }).granted(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    stopping = true;
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(budget.in_use(), 100u);
}

} // namespace
} // namespace zelvane
