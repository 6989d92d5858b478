// The double buffer between an assembling worker and its reader: the plane cycle, waits and aborts, and the
// mosaic that tiles are decoded into.
#include "zelvane/client/frontend/view/plane_buffer.h"

#include "zelvane/client/frontend/view/mosaic_memory.h"

#include "zelvane/client/frontend/view/view_fixtures.h"

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/png_restamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// Fixture for the plane cycle tests; SetUp creates the view loggers so the buffer and planes can
// fetch them and LogCapture can count their warnings.
class PlaneBufferTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_view_loggers(); }

    // Writer side: take the in-progress plane, lock and release its content as an assembly does.
    static std::shared_ptr<Plane> fill(PlaneBuffer &buffer) {
        auto plane = buffer.get_in_progress_plane();
        // A null plane (an aborted request) or refused content skips the commit, so the helper
        // then hands back null or an uncommitted plane.
        if (plane && plane->lock_and_get_mutable_content() != nullptr) {
            buffer.commit_in_progress_plane(PlaneState::COMPLETE);
        }
        return plane;
    }
};

TEST_F(PlaneBufferTest, FirstCommitFillsPlaneBThenThePlanesAlternate) {
    PlaneBuffer buffer(4, 4, "alternate");
    // Before any commit the reader gets no plane at all, not an empty one.
    EXPECT_EQ(nullptr, buffer.get_active_plane());
    auto b = fill(buffer);
    ASSERT_NE(nullptr, b);
    // A committed plane stays COMPLETE until the reader asks for it.
    EXPECT_EQ(PlaneState::COMPLETE, b->get_state());
    // Asking for the active plane is the reader's swap: the COMPLETE plane becomes ACTIVE.
    EXPECT_EQ(b, buffer.get_active_plane());
    EXPECT_EQ(PlaneState::ACTIVE, b->get_state());
    // With B taken by the reader, the writer is given the other plane.
    auto a = buffer.get_in_progress_plane();
    ASSERT_NE(nullptr, a);
    EXPECT_NE(a, b);
    EXPECT_EQ(PlaneState::IN_PROGRESS, a->get_state());
    ASSERT_NE(nullptr, a->lock_and_get_mutable_content());
    buffer.commit_in_progress_plane(PlaneState::COMPLETE);
    // Until the reader swaps, it keeps B.
    EXPECT_EQ(PlaneState::ACTIVE, b->get_state());
    // The swap makes A active and sends B from ACTIVE to FREE, the transition the state table
    // allows.
    EXPECT_EQ(a, buffer.get_active_plane());
    EXPECT_EQ(PlaneState::FREE, b->get_state());
    // The same two plane objects are reused: B comes back to the writer rather than a new plane.
    EXPECT_EQ(b, buffer.get_in_progress_plane());
}

TEST_F(PlaneBufferTest, AWriterAheadOfTheReaderWaitsWarnsAndResumesAfterTheSwap) {
    test::LogCapture log({"PlaneBuffer"});
    PlaneBuffer buffer(4, 4, "ahead");
    // The first plane is committed but never taken by the reader, so the next writer request has
    // to wait.
    auto first = fill(buffer);
    auto second = std::async(std::launch::async, [&] { return fill(buffer); });
    ASSERT_TRUE(test::eventually(
        [&] { return log.count("warning", "Timed out waiting for inactive plane to be free: COMPLETE") >= 1; }));
    EXPECT_EQ(std::future_status::timeout, second.wait_for(0s)) << "the writer took a plane the reader holds";
    // This swap takes the committed plane and frees the writer.
    EXPECT_EQ(first, buffer.get_active_plane());
    ASSERT_EQ(std::future_status::ready, second.wait_for(20s));
    // The resumed writer gets the other plane, not the one now shown.
    EXPECT_NE(first, second.get());
}

// Without the abort the writer would wait for ever; whether the abort comes before its wait or during it, the writer
// ends, and the flag is spent on it.
TEST_F(PlaneBufferTest, AbortEndsAWaitingWriterAndClearsTheFlag) {
    PlaneBuffer buffer(4, 4, "abort");
    fill(buffer);
    // After one fill with no swap this request blocks, so it runs on its own thread.
    auto waiting = std::async(std::launch::async, [&] { return buffer.get_in_progress_plane(); });
    buffer.abort_in_progress_plane();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(20s));
    // An aborted request ends with no plane.
    EXPECT_EQ(nullptr, waiting.get());
    // The flag was consumed: after the swap the writer gets its plane.
    buffer.get_active_plane();
    EXPECT_NE(nullptr, buffer.get_in_progress_plane());
}

// An abort that came before the writer began to wait ends it at once, not after a wait step of a second: the call
// waits for nothing, so even a busy machine answers it far within that step.
TEST_F(PlaneBufferTest, AnAbortBeforeTheWaitEndsItWithoutAWaitStep) {
    PlaneBuffer buffer(4, 4, "abort first");
    fill(buffer);
    // The abort is set while no writer waits.
    buffer.abort_in_progress_plane();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, buffer.get_in_progress_plane());
    // 500 ms is half the one-second wait step, so a pass shows that the flag was checked before
    // any wait began.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(PlaneBufferTest, StateChangesOutsideTheCycleAreRefusedWithAWarning) {
    test::LogCapture log({"Plane"});
    struct Case {
        PlaneState from;
        PlaneState to;
        bool allowed;
    };
    // The allowed rows trace the cycle FREE to IN_PROGRESS to COMPLETE to ACTIVE to FREE;
    // NOT_READY may go to ACTIVE or FREE. Each skip of a step is refused.
    const Case cases[] = {
        {PlaneState::COMPLETE, PlaneState::FREE, false},       {PlaneState::NOT_READY, PlaneState::ACTIVE, true},
        {PlaneState::NOT_READY, PlaneState::FREE, true},       {PlaneState::NOT_READY, PlaneState::IN_PROGRESS, false},
        {PlaneState::FREE, PlaneState::IN_PROGRESS, true},     {PlaneState::FREE, PlaneState::COMPLETE, false},
        {PlaneState::IN_PROGRESS, PlaneState::COMPLETE, true}, {PlaneState::COMPLETE, PlaneState::ACTIVE, true},
        {PlaneState::ACTIVE, PlaneState::FREE, true},          {PlaneState::ACTIVE, PlaneState::IN_PROGRESS, false},
    };
    for (const auto &c : cases) {
        // A fresh plane per case, so no case starts from the state an earlier one left.
        Plane plane(c.from, 2, 2, "cycle");
        // Clearing the log makes the count below cover this one set_state only.
        log.clear();
        plane.set_state(c.to);
        // A refused change leaves the plane in its old state.
        EXPECT_EQ(c.allowed ? c.to : c.from, plane.get_state())
            << plane_state_name(c.from) << " -> " << plane_state_name(c.to);
        EXPECT_EQ(c.allowed ? 0 : 1, log.count("warning", std::string("Can't set state to ") + plane_state_name(c.to) +
                                                              " from " + plane_state_name(c.from)));
    }
    // A value with no named state gets the name UNKNOWN.
    EXPECT_STREQ("UNKNOWN", plane_state_name(static_cast<PlaneState>(7)));
}

TEST_F(PlaneBufferTest, ContentIsOnlyHandedOutInTheRightState) {
    // In these states neither accessor hands out content; both return null.
    for (const PlaneState state : {PlaneState::FREE, PlaneState::COMPLETE, PlaneState::NOT_READY}) {
        Plane plane(state, 2, 2, "access");
        EXPECT_EQ(nullptr, plane.lock_and_get_immutable_content()) << plane_state_name(state);
        EXPECT_EQ(nullptr, plane.lock_and_get_mutable_content()) << plane_state_name(state);
    }
    Plane active(PlaneState::ACTIVE, 2, 2, "access");
    // ACTIVE gives read access, and the lock it takes must be released with unlock_content.
    ASSERT_NE(nullptr, active.lock_and_get_immutable_content());
    active.unlock_content();
}

class PlaneContentTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_view_loggers(); }
    // The record is read in place from the byte vector, so the vector must outlive the returned
    // reference.
    static const ZLSTile &tile(const std::vector<uint8_t> &bytes) { return *GetZLSTile(bytes.data()); }
};

TEST_F(PlaneContentTest, TilesLandInTheirRectangleAsDbAndTheRestIsMissing) {
    PlaneContent content(4, 3, "mosaic");
    // Time indices 10 to 11 and frequency indices 20 to 22 make 2 by 3 tiles of 4 by 3 pixels: 6
    // rows and 12 columns.
    content.set_slice(Slice({10, 11}, {20, 22}, 0, 0));
    ASSERT_EQ(cv::Size(12, 6), content.spectrum.size());
    // dB = (pixel - offset) / scale
    const auto bytes = test::flat_tile(11, 21, 4, 3, 130, 2.0f, 10.0f);
    content.set_zls_data(tile(bytes));
    for (int row = 0; row < 6; ++row) {
        for (int col = 0; col < 12; ++col) {
            const bool inside = row >= 3 && col >= 4 && col < 8;
            ASSERT_EQ(inside ? 255 : 0, content.mask.at<uint8_t>(row, col)) << row << "," << col;
            if (inside) {
                ASSERT_FLOAT_EQ(60.0f, content.spectrum.at<float>(row, col));
            } else {
                // The lowest float marks a pixel with no data.
                ASSERT_EQ(std::numeric_limits<float>::lowest(), content.spectrum.at<float>(row, col));
            }
        }
    }
}

TEST_F(PlaneContentTest, ANewSliceOfTheSameSizeKeepsBuffersButForgetsTheOldTiles) {
    PlaneContent content(4, 3, "reuse");
    content.set_slice(Slice({0, 0}, {0, 0}, 0, 0));
    const auto bytes = test::flat_tile(0, 0, 4, 3, 50);
    content.set_zls_data(tile(bytes));
    const void *pixels = content.spectrum.data;
    content.dilated_with = cv::Size(2, 2); // as a warp leaves it
    // One time tile by one frequency tile is still 4 by 3 pixels, so the buffers can be kept.
    content.set_slice(Slice({5, 5}, {7, 7}, 1, 1));
    EXPECT_EQ(pixels, content.spectrum.data);
    EXPECT_EQ(0, cv::countNonZero(content.mask));
    EXPECT_TRUE(content.dilated_with.empty()) << "the next warp dilates the new tiles";
}

TEST_F(PlaneContentTest, MosaicsOfOtherSizesReuseTheLargestMemoryAndHoldNothingOfEarlierTiles) {
    MosaicMemory::clear(); // so that the first mosaic's memory is of its own size, not left by an earlier test
    PlaneContent content(4, 3, "sizes");
    struct Step {
        Slice slice;
        bool same_memory; // as the first, largest mosaic
    };
    // The sizes are 16x9, 8x3, 4x6, 16x9 and finally 16x12. The last needs 192 floats, more than
    // the 144 of the first, so only it gets new memory.
    const Step steps[] = {
        {Slice({0, 2}, {0, 3}, 0, 0), true}, {Slice({0, 0}, {0, 1}, 1, 1), true},  {Slice({4, 5}, {2, 2}, 0, 2), true},
        {Slice({0, 2}, {0, 3}, 0, 0), true}, {Slice({0, 3}, {0, 3}, 0, 0), false}, // larger: new memory
    };
    const void *first = nullptr;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.slice.to_string());
        content.set_slice(step.slice);
        const cv::Size size(static_cast<int>(step.slice.fi_max - step.slice.fi_min + 1) * 4,
                            static_cast<int>(step.slice.ti_max - step.slice.ti_min + 1) * 3);
        ASSERT_EQ(size, content.spectrum.size());
        ASSERT_EQ(size, content.mask.size());
        ASSERT_EQ(size, content.dilated.size());
        // Keeps the data pointer of the first step's mosaic, the largest until the last.
        first = first == nullptr ? content.spectrum.data : first;
        EXPECT_EQ(step.same_memory, first == content.spectrum.data);
        // Nothing of the last mosaic's tiles shows through.
        EXPECT_EQ(0, cv::countNonZero(content.mask));
        EXPECT_EQ(0, cv::countNonZero(content.spectrum != std::numeric_limits<float>::lowest()));
        // A tile in the last rectangle lands there, whatever the row length of the mosaic before.
        const auto bytes = test::flat_tile(step.slice.ti_max, step.slice.fi_max, 4, 3, 130, 2.0f, 10.0f);
        content.set_zls_data(tile(bytes));
        const cv::Rect last(size.width - 4, size.height - 3, 4, 3);
        // 12 is the 4 by 3 pixels of one tile, and the whole-mask count shows nothing landed
        // elsewhere.
        EXPECT_EQ(12, cv::countNonZero(content.mask(last)));
        EXPECT_EQ(12, cv::countNonZero(content.mask));
        EXPECT_EQ(0, cv::countNonZero(content.spectrum(last) != 60.0f));
    }
}

TEST_F(PlaneContentTest, ImagesOfTheWrongSizeOrUndecodableAreRefusedAndNothingIsWritten) {
    const auto good = test::png_bytes(cv::Mat(3, 4, CV_8UC1, cv::Scalar(9)));
    const auto short_png = test::png_bytes(cv::Mat(2, 4, CV_8UC1, cv::Scalar(9)));
    const auto narrow_png = test::png_bytes(cv::Mat(3, 2, CV_8UC1, cv::Scalar(9)));
    const std::vector<uint8_t> garbage{1, 2, 3, 4, 5};
    // Tiles come from servers: a few bytes claiming 32768 x 32768 pixels are refused before any decoding.
    std::vector<uint8_t> bomb = good;
    test::restamp_png(bomb, 0, 32768, 32768, 8, 0);
    struct Case {
        std::vector<uint8_t> image, mask;
        const char *message;
    };
    // The height is checked before the width. Undecodable bytes, an absent mask and the oversized
    // header all report a height of 0.
    const Case cases[] = {
        {short_png, good, "Decoded spectrum has wrong height: 2 != 3"},
        {narrow_png, good, "Decoded spectrum has wrong width: 2 != 4"},
        {garbage, good, "Decoded spectrum has wrong height: 0 != 3"},
        {good, short_png, "Decoded mask has wrong height: 2 != 3"},
        {good, narrow_png, "Decoded mask has wrong width: 2 != 4"},
        {good, {}, "Decoded mask has wrong height: 0 != 3"},
        {bomb, good, "Decoded spectrum has wrong height: 0 != 3"},
        {good, bomb, "Decoded mask has wrong height: 0 != 3"},
    };
    for (const auto &c : cases) {
        // A fresh content per case, so a partial write from one case can't hide another.
        PlaneContent content(4, 3, "sizes");
        content.set_slice(Slice({0, 0}, {0, 0}, 0, 0));
        // A scale of 1 and an offset of 0 keep the pixel values as they are. Only the two images
        // differ from case to case.
        const auto bytes = test::tile_record_bytes({0, 0, 0, 0, 1.0f, 0.0f, c.image, c.mask});
        try {
            content.set_zls_data(tile(bytes));
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string("PlaneContent::set_zls_data: ") + c.message, e.what());
        }
        // Even when only the mask is bad, neither the mask nor the spectrum was touched: both
        // images are checked before anything is written.
        EXPECT_EQ(0, cv::countNonZero(content.mask)) << c.message;
        EXPECT_EQ(std::numeric_limits<float>::lowest(), content.spectrum.at<float>(0, 0)) << c.message;
    }
}

TEST_F(PlaneContentTest, AZeroScaleIsRefused) {
    PlaneContent content(4, 3, "scale");
    content.set_slice(Slice({0, 0}, {0, 0}, 0, 0));
    // A scale of 0 would make the dB division (pixel - offset) / scale meaningless.
    const auto bytes = test::flat_tile(0, 0, 4, 3, 50, 0.0f);
    EXPECT_THROW(content.set_zls_data(tile(bytes)), std::runtime_error);
    EXPECT_EQ(0, cv::countNonZero(content.mask));
}

} // namespace
} // namespace zelvane
