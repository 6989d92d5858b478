// Stage one's resume record: what a point writes comes back, and a record a resume cannot trust is refused.
#include "zelvane/server/level_0/stage1_resume_point.h"

#include "zelvane/stage1_resume_generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

using ::testing::HasSubstr;

Stage1ResumePoint block_point() {
    Stage1ResumePoint point;
    point.kind = RESUME_BLOCK_LOADED;
    point.block_file_index = 1;
    point.block_count = 3;
    point.sample_offset = 96;
    point.fft_samp = 2;
    point.sample_shift = -32;
    point.header_file_index = 1;
    point.time_index = 7;
    point.num_ffts = 40;
    point.progress = 12.5;
    point.replace_rows = 4;
    point.replace_sample_rate = 3e6;
    return point;
}

TEST(Stage1ResumePointTest, TheRecordHoldsThePointAndTheFirstPendingSamplesOfEveryChannel) {
    const Stage1ResumePoint point = block_point();
    // Three channels of four pending columns, of which the point holds two.
    std::array<cv::Mat, 2> pending;
    for (int p = 0; p < 2; ++p) {
        pending[p].create(3, 4, CV_32FC2);
        for (int c = 0; c < 3; ++c) {
            for (int s = 0; s < 4; ++s) {
                pending[p].at<cv::Vec2f>(c, s) = cv::Vec2f(static_cast<float>(100 * p + 10 * c + s), -1.0f);
            }
        }
    }
    // Judging by the checks below, encode takes the channel count (3), whether the spectrogram
    // batch is replaced (true) and the written time index (9); replace_iq then reads back false.
    const std::vector<uint8_t> bytes = point.encode(pending, 3, true, 9);
    // The reader is given a pass of 2 files and a batch size of 10; the error texts in the next
    // test show both bounds being applied.
    const fb::Stage1Resume &r = checked_stage1_resume(bytes, 2, 10);
    EXPECT_EQ(r.kind(), RESUME_BLOCK_LOADED);
    EXPECT_EQ(r.block_file_index(), 1u);
    EXPECT_EQ(r.block_count(), 3);
    EXPECT_EQ(r.sample_offset(), 96);
    EXPECT_EQ(r.sample_shift(), -32);
    EXPECT_EQ(r.time_index(), 7);
    EXPECT_EQ(r.num_ffts(), 40u);
    EXPECT_DOUBLE_EQ(r.progress(), 12.5);
    EXPECT_EQ(r.replace_rows(), 4);
    EXPECT_TRUE(r.replace_spectrogram());
    EXPECT_FALSE(r.replace_iq());
    EXPECT_EQ(r.written_time_index(), 9);
    // With fft_samp 2, only the first two of the four pending columns per channel are stored,
    // channel after channel: 3 × 2 complex floats.
    ASSERT_EQ(r.pending_pol1()->size(), 3u * 2u * sizeof(cv::Vec2f));
    cv::Vec2f second_of_last_channel;
    // Channel 2, column 1 sits at index 2 × 2 + 1 = 5, and it was filled with 100 × 0 + 10 × 2 + 1
    // = 121.
    std::memcpy(&second_of_last_channel, r.pending_pol1()->data() + (2 * 2 + 1) * sizeof(cv::Vec2f), sizeof(cv::Vec2f));
    EXPECT_EQ(second_of_last_channel, cv::Vec2f(121.0f, -1.0f));
}

TEST(Stage1ResumePointTest, ARecordAResumeCannotTrustIsRefused) {
    struct Case {
        const char *name;
        void (*change)(Stage1ResumePoint &point);
        const char *error;
    };
    const Case cases[] = {
        {"unknown kind", [](Stage1ResumePoint &p) { p.kind = 3; }, "Checkpoint resume record of unknown kind 3"},
        {"file beyond the pass", [](Stage1ResumePoint &p) { p.block_file_index = 2; },
         "Checkpoint block 3 of file 2 lies outside the pass's 2 files"},
        {"no block counted", [](Stage1ResumePoint &p) { p.block_count = 0; },
         "Checkpoint block 0 of file 1 lies outside the pass's 2 files"},
        {"batch of no rows", [](Stage1ResumePoint &p) { p.replace_rows = 0; }, "Checkpoint names a batch of 0 rows"},
        {"batch beyond the batch size", [](Stage1ResumePoint &p) { p.replace_rows = 11; },
         "Checkpoint names a batch of 11 rows"},
    };
    const std::array<cv::Mat, 2> none;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage1ResumePoint point = block_point();
        // fft_samp 0 stores no pending columns, so the empty matrices in none are enough to encode
        // each case.
        point.fft_samp = 0;
        // Each case changes one field from a point that is otherwise accepted, so the error it
        // gets is caused by that field alone.
        c.change(point);
        const std::vector<uint8_t> bytes = point.encode(none, 3, true, 9);
        try {
            checked_stage1_resume(bytes, 2, 10);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // The window's start names no block, and a batch taken again by neither plane no rows.
    Stage1ResumePoint start;
    // A default point with no replaced plane passes, even though it names no block and a batch of
    // no rows.
    EXPECT_NO_THROW(checked_stage1_resume(start.encode(none, 3, false, 0), 2, 10));
    std::vector<uint8_t> cut = block_point().encode(none, 3, true, 9);
    // Cutting the buffer in half must trip the damaged-record check before any field is read.
    cut.resize(cut.size() / 2);
    try {
        checked_stage1_resume(cut, 2, 10);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("Checkpoint resume record is damaged"));
    }
}

} // namespace
} // namespace zelvane
