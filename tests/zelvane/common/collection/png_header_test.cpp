// A PNG's declared size and depth, read without decoding, and bytes that are not a PNG.
#include "zelvane/common/collection/png_header.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <vector>

#include "support/png_restamp.h"

namespace zelvane {
namespace {

// Encodes with OpenCV's PNG writer, so the headers read below are real encoder output.
std::vector<uint8_t> png_of(const cv::Mat &image) {
    std::vector<uint8_t> png;
    cv::imencode(".png", image, png);
    return png;
}

TEST(PngHeaderTest, ReadsWhatTheEncoderWrote) {
    // cv::Mat::zeros takes rows, then columns, so a 3 x 5 matrix becomes a PNG 5 wide and 3 high.
    // Color types follow the PNG standard: 0 is grey, 2 is RGB and 6 is RGBA.
    struct Case {
        cv::Mat image;
        uint32_t width, height;
        uint8_t depth, color;
    } cases[] = {
        {cv::Mat::zeros(3, 5, CV_8UC1), 5, 3, 8, 0},
        {cv::Mat::zeros(7, 2, CV_8UC3), 2, 7, 8, 2},
        {cv::Mat::zeros(1, 1, CV_8UC4), 1, 1, 8, 6},
        {cv::Mat::zeros(4, 4, CV_16UC1), 4, 4, 16, 0},
    };
    for (const auto &c : cases) {
        const auto png = png_of(c.image);
        const auto header = read_png_header(png.data(), png.size());
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->width, c.width);
        EXPECT_EQ(header->height, c.height);
        EXPECT_EQ(header->bit_depth, c.depth);
        EXPECT_EQ(header->color_type, c.color);
    }
}

TEST(PngHeaderTest, FitsOnlyWithinBothSidesAtEightBits) {
    // fits requires both sides to be within the limits and the depth to be 8. So 640 x 480 fits
    // 640 x 480 but not 639 or 479 on either side, and 16 bits fails even against 4096 x 4096.
    const PngHeader header{640, 480, 8, 0};
    EXPECT_TRUE(header.fits(640, 480));
    EXPECT_FALSE(header.fits(639, 480));
    EXPECT_FALSE(header.fits(640, 479));
    EXPECT_FALSE((PngHeader{640, 480, 16, 0}.fits(4096, 4096)));
}

TEST(PngHeaderTest, RefusesWhatIsNotAWellFormedPng) {
    const auto good = png_of(cv::Mat::zeros(2, 2, CV_8UC1));
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", cv::Mat::zeros(2, 2, CV_8UC1), jpeg);
    // These are copies of a valid PNG with the header restamped. They have a zero width, a bit
    // depth of 3 (which PNG does not define), RGB at 4 bits (which PNG allows only for grey and
    // palette images), and a width of 0x80000000 (past PNG's limit of 2^31 - 1).
    std::vector<uint8_t> zero_width = good;
    test::restamp_png(zero_width, 0, 0, 2, 8, 0);
    std::vector<uint8_t> odd_depth = good;
    test::restamp_png(odd_depth, 0, 2, 2, 3, 0);
    std::vector<uint8_t> rgb_at_four_bits = good;
    test::restamp_png(rgb_at_four_bits, 0, 2, 2, 4, 2);
    std::vector<uint8_t> huge = good;
    test::restamp_png(huge, 0, 0x80000000u, 2, 8, 0);
    const std::vector<uint8_t> cases[] = {
        {}, std::vector<uint8_t>(good.begin(), good.begin() + 28), jpeg, zero_width, odd_depth, rgb_at_four_bits, huge,
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(read_png_header(cases[i].data(), cases[i].size()).has_value()) << i;
    }
    // 29 bytes are exactly the 8-byte signature plus the IHDR chunk's length, type and 13 data
    // bytes, so the 28-byte case above falls one byte short.
    EXPECT_TRUE(read_png_header(good.data(), 29).has_value());
}

} // namespace
} // namespace zelvane
