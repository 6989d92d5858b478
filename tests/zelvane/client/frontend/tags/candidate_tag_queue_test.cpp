// The candidate-tag queue keeps candidates in the order they were sent, with the initial values of a new candidate;
// candidates made from a drawn box; selection thinning and removal.
#include "zelvane/client/frontend/tags/candidate_tag_queue.h"

#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/identifiers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zelvane {
namespace {

TEST(CandidateTagQueueTest, ANewCandidateStartsSelectedWithTheUnknownLabels) {
    // A default candidate is selected, labelled 0 and 0, with no uuid, image or bounds.
    const CandidateTag tag;
    EXPECT_TRUE(tag.selected);
    EXPECT_EQ(tag.primary_id, 0);
    EXPECT_EQ(tag.secondary_id, 0);
    EXPECT_TRUE(tag.uuid.empty());
    EXPECT_TRUE(tag.image.empty());
    EXPECT_TRUE(tag.tag_bounds.identical(zelvane_plugins::PortalBounds()));
}

TEST(CandidateTagQueueTest, PushesFromSeveralThreadsAreAllKeptEachThreadInOrder) {
    CandidateTagQueue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.edit_mode);
    std::vector<std::thread> threads;
    // Four threads push 250 candidates each, tagging each with its thread (primary_id) and its
    // index (secondary_id).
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
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(queue.empty());
    ASSERT_EQ(queue.candidates.size(), 1000u);
    // next[t] is the index thread t should show next, so any lost or reordered push within a
    // thread fails.
    int64_t next[4] = {0, 0, 0, 0};
    for (const auto &tag : queue.candidates) {
        EXPECT_EQ(tag->secondary_id, next[tag->primary_id]++);
    }
}

TEST(CandidateTagQueueTest, ACandidateFromABoxCopiesTheLimitsSharesTheImageAndGetsAFreshUuid) {
    // Without a public backend the candidate gets no user name.
    ASSERT_FALSE(current_public_backend()) << "no public backend in this test program";
    zelvane_plugins::PortalBounds tag(1, 2, 3, 4, 5, 6);
    const zelvane_plugins::PortalBounds view(0, 10, 0, 20, -5, 40);
    cv::Mat image(30, 40, CV_8UC1, cv::Scalar(0));
    const auto made = make_candidate_tag(tag, view, 5, image, 3, 2, "local", "basename");
    const auto other = make_candidate_tag(tag, view, 5, image, 3, 2, "local", "basename");
    EXPECT_TRUE(is_uuid_text(made->uuid)) << made->uuid;
    EXPECT_NE(made->uuid, other->uuid);
    EXPECT_TRUE(made->tag_bounds.identical(tag));
    EXPECT_TRUE(made->view_bounds.identical(view));
    EXPECT_EQ(made->time_direction, 5);
    // The candidate's image points to the caller's buffer.
    EXPECT_EQ(made->image.data, image.data) << "shared, not copied";
    EXPECT_EQ(made->primary_id, 3);
    EXPECT_EQ(made->secondary_id, 2);
    EXPECT_EQ(made->backend_name, "local");
    EXPECT_EQ(made->collect_id, "basename");
    EXPECT_TRUE(made->description.empty());
    EXPECT_TRUE(made->username.empty()) << "no public backend: no user name, still a candidate";
    EXPECT_TRUE(made->selected);
}

TEST(CandidateTagQueueTest, SelectionIsThinnedToTheFirstAndSelectedOrNamedCandidatesAreRemoved) {
    CandidateTagQueue queue;
    // Candidates a to e with b, c and e selected; at(5) is past the end and yields null.
    const bool selected[] = {false, true, true, false, true};
    for (int i = 0; i < 5; ++i) {
        auto tag = std::make_shared<CandidateTag>();
        tag->uuid = std::string(1, static_cast<char>('a' + i));
        tag->selected = selected[i];
        queue.push(tag);
    }
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.count_selected(), 3);
    EXPECT_EQ(queue.first_selected()->uuid, "b");
    EXPECT_FALSE(queue.at(5));
    // Only b, the first selected, stays selected.
    queue.keep_first_selected();
    EXPECT_EQ(queue.count_selected(), 1);
    EXPECT_TRUE(queue.at(1)->selected);

    EXPECT_TRUE(queue.remove_uuid("d"));
    EXPECT_FALSE(queue.remove_uuid("d"));
    // a is selected again, so remove_selected drops a and b, leaving c and e with none selected.
    queue.at(0)->selected = true;
    queue.remove_selected();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.at(0)->uuid, "c");
    EXPECT_EQ(queue.at(1)->uuid, "e");
    EXPECT_FALSE(queue.first_selected());
}

} // namespace
} // namespace zelvane
