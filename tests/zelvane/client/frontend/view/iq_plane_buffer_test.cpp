// The IQ double buffer: hand-over between the assembling worker and the extraction, its 100 ms waits and aborts.
#include "zelvane/client/frontend/view/iq_plane_buffer.h"

#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

TEST_F(IQPlaneBufferTest, AWriterAheadOfTheReaderWarnsEvery100Milliseconds) {
    test::LogCapture log({"IQPlaneBuffer"});
    IQPlaneBuffer buffer(4, 4, "ahead");
    auto first = fill(buffer);
    auto second = std::async(std::launch::async, [&] { return fill(buffer); });
    EXPECT_EQ(std::future_status::timeout, second.wait_for(450ms));
    const int warnings = log.count("warning", "Timed out waiting for inactive plane to be free: COMPLETE");
    EXPECT_GE(warnings, 3);
    EXPECT_LE(warnings, 5);
    EXPECT_EQ(first, buffer.get_active_plane());
    ASSERT_EQ(std::future_status::ready, second.wait_for(1s));
    EXPECT_NE(first, second.get());
}

TEST_F(IQPlaneBufferTest, AbortEndsAWaitingWriterWithin100MillisecondsAndClearsTheFlag) {
    IQPlaneBuffer buffer(4, 4, "abort");
    fill(buffer);
    auto waiting = std::async(std::launch::async, [&] { return buffer.get_in_progress_plane(); });
    std::this_thread::sleep_for(30ms); // let the writer reach its wait; the result holds either way
    buffer.abort_in_progress_plane();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(150ms));
    EXPECT_EQ(nullptr, waiting.get());
    buffer.get_active_plane();
    EXPECT_NE(nullptr, buffer.get_in_progress_plane());
}

} // namespace
} // namespace zelvane
