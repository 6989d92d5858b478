/*
 * Checks TilePngEncoder against encode_tile_png: whatever encode returns must equal a fresh
 * encoding of the same image, while reused() counts how often it handed back the previous PNG. The
 * steps share one encoder and run in order, so each step's expected reuse depends only on the step
 * before it.
 */
#include "zelvane/server/level_0/tile_png_encoder.h"

#include "zelvane/server/level_0/tile_png.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <stdexcept>

namespace zelvane {
namespace {

// The reference bytes, from the free function with no encoder state.
std::vector<uint8_t> fresh_png(const cv::Mat &image) {
    std::vector<uint8_t> png;
    encode_tile_png(image, png);
    return png;
}

// A 64 x 48 black mask with rows [first, last) white; mask_rows(10, 26) whitens 16 rows.
cv::Mat mask_rows(int first, int last) {
    cv::Mat mask = cv::Mat::zeros(64, 48, CV_8U);
    mask.rowRange(first, last).setTo(255);
    return mask;
}

// Each image is given the bytes of an encoding of its own, repeated or not; only an image equal in size, type and
// bytes to the one before it takes the previous PNG.
TEST(TilePngEncoderTest, RepeatedImagesTakeThePreviousPngAndOthersTheirOwn) {
    cv::Mat one_byte_off = mask_rows(10, 26);
    one_byte_off.at<uint8_t>(63, 47) = 1;
    cv::Mat wider = cv::Mat::zeros(64, 64, CV_8U);
    wider.rowRange(10, 26).setTo(255);
    cv::Mat big = cv::Mat::zeros(80, 64, CV_8U);
    // The 48 x 64 window at column 3, row 7 gets the same white rows 10 to 25 as mask_rows(10,
    // 26).
    big(cv::Rect(3, 7, 48, 64)).rowRange(10, 26).setTo(255);
    const cv::Mat window = big(cv::Rect(3, 7, 48, 64)); // not continuous, same bytes as mask_rows(10, 26)
    cv::Mat three_channels(64, 16, CV_8UC3, cv::Scalar(0, 0, 0));
    struct Step {
        const char *name;
        cv::Mat image;
        bool reused;
    };
    // Only the step just before counts: "back to the earlier image" is not reused, and the 64 x 16
    // three-channel zeros hold the same 3072 bytes as the 64 x 48 zeros yet differ in type.
    const Step steps[] = {
        {"first", mask_rows(10, 26), false},
        {"the same bytes again", mask_rows(10, 26), true},
        {"a window of another image", window, true},
        {"one byte differs", one_byte_off, false},
        {"back to the earlier image", mask_rows(10, 26), false},
        {"other rows", mask_rows(11, 27), false},
        {"wider", wider, false},
        {"zeros", cv::Mat::zeros(64, 48, CV_8U), false},
        {"the same bytes as three channels", cv::Mat(64, 16, CV_8UC3, cv::Scalar(0, 0, 0)), false},
        {"again", three_channels, true},
    };
    TilePngEncoder encoder;
    uint64_t reused = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const std::vector<uint8_t> &png = encoder.encode(s.image);
        EXPECT_EQ(png, fresh_png(s.image));
        reused += s.reused ? 1 : 0;
        // reused() is cumulative, so the running count is compared after every step.
        EXPECT_EQ(encoder.reused(), reused);
    }
}

TEST(TilePngEncoderTest, AFailedEncodingIsNotReused) {
    TilePngEncoder encoder;
    const cv::Mat two_channels(8, 8, CV_8UC2, cv::Scalar(0, 0));
    EXPECT_THROW(encoder.encode(two_channels), std::exception);
    // A second throw shows the failed image was not kept as the previous one, which the zero count
    // below confirms.
    EXPECT_THROW(encoder.encode(two_channels), std::exception);
    const cv::Mat mask = mask_rows(0, 5);
    EXPECT_EQ(encoder.encode(mask), fresh_png(mask));
    EXPECT_EQ(encoder.reused(), 0u);
}

} // namespace
} // namespace zelvane
