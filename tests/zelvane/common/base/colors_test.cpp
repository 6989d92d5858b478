/*
 * Checks the colormap tables, hex colour parsing and hex colour formatting, against OpenCV and
 * against fixed cases. Each table is a one-column image of 256 rows of three bytes, indexed by
 * grey level. Its channels are in red-green-blue order, where applyColorMap gives blue-green-red.
 * Numbers outside the known maps fall back to the deep green table. Hex text is "#RRGGBB" or
 * "#RRGGBBAA" and becomes a scalar in blue, green, red, alpha order.
 */
#include "zelvane/common/base/colors.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace zelvane {
namespace {

TEST(Colors, ColormapLutIsTheMapInRgbOrder) {
    for (int map : {0, 2, 11, 21}) {
        cv::Mat lut = colormap_lut(map);
        ASSERT_EQ(lut.rows, 256);
        ASSERT_EQ(lut.cols, 1);
        ASSERT_EQ(lut.type(), CV_8UC3);
        for (int grey : {0, 128, 255}) {
            cv::Mat one(1, 1, CV_8UC1, cv::Scalar(grey));
            cv::Mat bgr;
            cv::applyColorMap(one, bgr, map);
            const auto expected = bgr.at<cv::Vec3b>(0, 0);
            const auto actual = lut.at<cv::Vec3b>(grey, 0);
            // The table's first channel must equal the colour map's third, and so on, since the
            // table reverses OpenCV's blue-green-red order.
            EXPECT_EQ(actual[0], expected[2]) << map << " " << grey;
            EXPECT_EQ(actual[1], expected[1]);
            EXPECT_EQ(actual[2], expected[0]);
        }
    }
    // JET starts dark blue: red-green-blue order puts blue last.
    const auto jet0 = colormap_lut(cv::COLORMAP_JET).at<cv::Vec3b>(0, 0);
    EXPECT_EQ(jet0[0], 0);
    EXPECT_GT(jet0[2], 100);
}

// Map numbers above, below or far past the table ids all give exactly the deep green table, while
// map 0 differs from it.
TEST(Colors, OutOfRangeMapsUseDeepGreen) {
    const cv::Mat deep_green = colormap_lut(cv::COLORMAP_DEEPGREEN);
    for (int map : {22, -1, 1000}) {
        EXPECT_EQ(cv::norm(colormap_lut(map), deep_green, cv::NORM_INF), 0.0) << map;
    }
    EXPECT_NE(cv::norm(colormap_lut(0), deep_green, cv::NORM_INF), 0.0);
}

TEST(Colors, ParseHexColor) {
    // "#0a0B0c0D" reads as red 10, green 11, blue 12 and alpha 13, stored as {12, 11, 10, 13}.
    // Text with no number sign, or with 6, 8 or no characters, gives opaque black.
    const struct {
        const char *text;
        cv::Scalar bgra;
    } cases[] = {
        {"#FF8000", {0, 128, 255, 255}}, {"#ff800080", {0, 128, 255, 128}},
        {"#0a0B0c0D", {12, 11, 10, 13}}, {"#1G2H3I", {3, 2, 1, 255}}, // leading hex digits of each pair
        {"#GG0000", {0, 0, 0, 255}},                                  // a pair without digits reads as 0
        {"FF8000", {0, 0, 0, 255}},                                   // no number sign
        {"#FF800", {0, 0, 0, 255}},                                   // 6 characters
        {"#FF80001", {0, 0, 0, 255}},    {"", {0, 0, 0, 255}},
    };
    for (const auto &c : cases) {
        const cv::Scalar color = parse_hex_color(c.text);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(color[i], c.bgra[i]) << c.text << " channel " << i;
        }
    }
}

TEST(Colors, FormatHexColor) {
    // Channels are cut to whole numbers and held within 0..255: 0.9 gives 00, 128.7 gives 80, 300
    // gives FF, and -4 and NaN give 00. The text is red, green, blue, alpha in upper case.
    const struct {
        cv::Scalar bgra;
        const char *text;
    } cases[] = {
        {{0.9, 128.7, 255, 255}, "#FF8000FF"},
        {{0, 0, 0, 0}, "#00000000"},
        {{300, -4, std::nan(""), 255}, "#0000FFFF"}, // kept within a byte
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_hex_color(c.bgra), c.text);
    }
    for (const char *text : {"#12ABEF80", "#00FF00FF"}) {
        EXPECT_EQ(format_hex_color(parse_hex_color(text)), text);
    }
    // Lower-case input comes back in upper case.
    EXPECT_EQ(format_hex_color(parse_hex_color("#12abef80")), "#12ABEF80");
}

} // namespace
} // namespace zelvane
