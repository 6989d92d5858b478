#include "zelvane/client/backends/tile_read_budget.h"

#include "zelvane/common/base/cancel_scope.h"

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

// A read waiting for room gives up once the view it reads for closes (a cancel scope of its thread), while its backend
// goes on and the budget stays full.
TEST(TileReadBudget, AWaitEndsWhenTheReadersCancelScopeIsRaised) {
    TileReadBudget budget(100);
    auto held = budget.take(100, {});
    ASSERT_TRUE(held.granted());
    std::atomic<bool> view_closing{false};
    std::promise<void> waiting;
    std::atomic<bool> told{false};
    // The backend never stops; it is asked only once the read found no room, so the view closes while the read waits.
    auto backend_stopping = [&] {
        if (!told.exchange(true))
            waiting.set_value();
        return false;
    };
    auto read = std::async(std::launch::async, [&] {
        const CancelScope closing(view_closing);
        return budget.take(1, backend_stopping).granted();
    });
    waiting.get_future().wait();
    view_closing = true;
    const bool ended = read.wait_for(60s) == std::future_status::ready;
    EXPECT_EQ(budget.in_use(), 100u);
    held = TileReadBudget::Share(); // lets a wait that missed the close end, so that a failure still finishes
    ASSERT_TRUE(ended) << "the wait outlasted the close of its view";
    EXPECT_FALSE(read.get());
    EXPECT_EQ(budget.in_use(), 0u);
}

} // namespace
} // namespace zelvane
