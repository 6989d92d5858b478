// The IQ double buffer: hand-over between the assembling worker and the extraction, its 100 ms waits and aborts.
#include "zelvane/client/frontend/view/iq_plane_buffer.h"

#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "support/eventually.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

class IQPlaneBufferTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_iq_loggers(); }

    // One assembly as the worker does it: take, lock, unlock, commit.
    static std::shared_ptr<IQPlane> fill(IQPlaneBuffer &buffer) {
        auto plane = buffer.get_in_progress_plane();
        if (plane) {
            EXPECT_NE(nullptr, plane->lock_and_get_mutable_content());
            plane->unlock_content();
            buffer.commit_in_progress_plane();
        }
        return plane;
    }
};

TEST_F(IQPlaneBufferTest, AFreshBufferHasNothingToReadAndFillsPlaneBFirstThenAlternates) {
    IQPlaneBuffer buffer(4, 4, "fresh");
    EXPECT_EQ(nullptr, buffer.get_active_plane());
    auto b = fill(buffer);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(PlaneState::COMPLETE, b->get_state());
    EXPECT_EQ(nullptr, b->lock_and_get_immutable_content()) << "a plane not swapped in is not readable";
    EXPECT_EQ(b, buffer.get_active_plane());
    EXPECT_EQ(PlaneState::ACTIVE, b->get_state());
    ASSERT_NE(nullptr, b->lock_and_get_immutable_content());
    b->unlock_content();
    auto a = fill(buffer);
    ASSERT_NE(nullptr, a);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, buffer.get_active_plane());
    EXPECT_EQ(PlaneState::FREE, b->get_state());
}

// Each warning takes a whole wait step of its own, however late the writer's thread starts or wakes.
TEST_F(IQPlaneBufferTest, AWriterAheadOfTheReaderWarnsEvery100Milliseconds) {
    test::LogCapture log({"IQPlaneBuffer"});
    IQPlaneBuffer buffer(4, 4, "ahead");
    auto first = fill(buffer);
    const auto started = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] { return fill(buffer); });
    const auto warnings = [&] {
        return log.count("warning", "Timed out waiting for inactive plane to be free: COMPLETE");
    };
    ASSERT_TRUE(test::eventually([&] { return warnings() >= 3; }));
    const int seen = warnings();
    EXPECT_LE(seen * 100ms, std::chrono::steady_clock::now() - started) << seen << " warnings";
    EXPECT_EQ(std::future_status::timeout, second.wait_for(0s)) << "the writer took a plane the reader holds";
    EXPECT_EQ(first, buffer.get_active_plane());
    ASSERT_EQ(std::future_status::ready, second.wait_for(20s));
    EXPECT_NE(first, second.get());
}

// Without the abort the writer would wait for ever; whether the abort comes before its wait or during it, the writer
// ends, and the flag is spent on it.
TEST_F(IQPlaneBufferTest, AbortEndsAWaitingWriterAndClearsTheFlag) {
    IQPlaneBuffer buffer(4, 4, "abort");
    fill(buffer);
    auto waiting = std::async(std::launch::async, [&] { return buffer.get_in_progress_plane(); });
    buffer.abort_in_progress_plane();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(20s));
    EXPECT_EQ(nullptr, waiting.get());
    buffer.get_active_plane();
    EXPECT_NE(nullptr, buffer.get_in_progress_plane());
}

} // namespace
} // namespace zelvane
