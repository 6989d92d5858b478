// The candidate-tag queue keeps candidates in the order they were sent, with the initial values of a new candidate.
#include "zelvane/client/frontend/candidate_tag_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zelvane {
namespace {

// A default tag's bounds must match a default PortalBounds exactly, so a new candidate carries no
// region until one is set.
TEST(CandidateTagQueueTest, ANewCandidateStartsSelectedWithTheUnknownLabels) {
    const CandidateTag tag;
    EXPECT_TRUE(tag.selected);
    EXPECT_EQ(tag.primary_id, 0);
    EXPECT_EQ(tag.secondary_id, 0);
    EXPECT_TRUE(tag.uuid.empty());
    EXPECT_TRUE(tag.image.empty());
    EXPECT_TRUE(tag.tag_bounds.identical(zelvane_plugins::PortalBounds()));
}

// Each of four threads pushes 250 tags, with its thread index as primary_id and its loop index as
// secondary_id, so every tag shows which thread sent it and in what order.
TEST(CandidateTagQueueTest, PushesFromSeveralThreadsAreAllKeptEachThreadInOrder) {
    CandidateTagQueue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.edit_mode);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < 250; ++i) {
                auto tag = std::make_shared<CandidateTag>();
                tag->primary_id = t;
                tag->secondary_id = i;
                queue.push(tag);
            }
        });
    }
    // All threads are joined before queue.candidates is read directly, so every push has finished.
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(queue.empty());
    // 4 threads × 250 pushes: any lost push shows here.
    ASSERT_EQ(queue.candidates.size(), 1000u);
    // next[t] is the secondary_id expected next from thread t. Threads may interleave in any
    // order, but each thread's ids must come 0, 1, …, 249.
    int64_t next[4] = {0, 0, 0, 0};
    for (const auto &tag : queue.candidates) {
        EXPECT_EQ(tag->secondary_id, next[tag->primary_id]++);
    }
}

} // namespace
} // namespace zelvane
