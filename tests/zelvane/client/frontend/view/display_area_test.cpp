// Display areas: allocation, the colour bar in both orientations, snapshots; and the time-direction bits.
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/time_direction.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace zelvane {
namespace {

// Bit 1 clears for vertical, bit 2 for ascending time and bit 4 for ascending frequency, and each
// answer depends on its own bit alone.
TEST(TimeDirectionTest, EachBitAnswersOneTest) {
    for (int direction = 0; direction < 8; ++direction) {
        EXPECT_EQ((direction & 1) == 0, is_vertical(direction)) << direction;
        EXPECT_EQ((direction & 2) == 0, is_time_ascending(direction)) << direction;
        EXPECT_EQ((direction & 4) == 0, is_freq_ascending(direction)) << direction;
    }
    // 3 sets bits 1 and 2 but not bit 4.
    const int horizontal_time_descending = 3;
    EXPECT_FALSE(is_vertical(horizontal_time_descending));
    EXPECT_FALSE(is_time_ascending(horizontal_time_descending));
    EXPECT_TRUE(is_freq_ascending(horizontal_time_descending));
}

// Before any resize the validity buffer is empty and the colour map is unset at -1. Of the two
// flags, only the colour flag is raised.
TEST(DisplayAreaTest, StartsUnsetWithColourToBeDone) {
    DisplayArea area({40, 30}, {40, 8});
    EXPECT_EQ(cv::Size(40, 30), area.spectrum.size());
    EXPECT_EQ(CV_32FC1, area.spectrum.type());
    EXPECT_EQ(CV_8UC1, area.mask.type());
    EXPECT_EQ(cv::Size(40, 8), area.colorbar.size());
    EXPECT_TRUE(area.validity.empty());
    EXPECT_EQ(-1, area.colormap);
    EXPECT_FALSE(area.valid);
    EXPECT_FALSE(area.content_dirty);
    EXPECT_TRUE(area.color_dirty);
    EXPECT_TRUE(area.bounds.identical(zelvane_plugins::PortalBounds()));
}

TEST(DisplayAreaTest, ResizeKeepsBuffersOfTheSameSizeAndClearsValidity) {
    DisplayArea area({4, 3}, {4, 1});
    area.resize({4, 3});
    area.spectrum.setTo(7.0f);
    area.validity.setTo(9);
    area.valid = true;
    // The pointer is kept to show that a same-size resize reuses the buffer instead of
    // reallocating it.
    const void *pixels = area.spectrum.data;
    area.resize({4, 3});
    EXPECT_EQ(pixels, area.spectrum.data);
    EXPECT_EQ(7.0f, area.spectrum.at<float>(2, 3));
    // A same-size resize keeps the pixel values but zeroes validity and clears the valid flag.
    EXPECT_EQ(0, cv::countNonZero(area.validity));
    EXPECT_FALSE(area.valid);
    // A new size reallocates mask and validity to match it.
    area.resize({5, 6});
    EXPECT_EQ(cv::Size(5, 6), area.mask.size());
    EXPECT_EQ(cv::Size(5, 6), area.validity.size());
}

TEST(DisplayAreaTest, ColourBarRunsUpTheScreenOrToTheRight) {
    DisplayArea area({4, 4}, {1, 1});
    area.time_direction = 0; // time runs down: power runs up
    // The bar is 2 wide by 4 high. Reading column 1, the values fall by 64 a row from 255 at the
    // top.
    area.make_colorbar({2, 4});
    const int up[] = {255, 191, 127, 63};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(up[row], area.colorbar.at<uint8_t>(row, 1)) << row;
    }
    area.time_direction = 1;
    // With time across the screen, a 4 by 2 bar rises to the right, starting from 0.
    area.make_colorbar({4, 2});
    const int right[] = {0, 63, 127, 191};
    for (int col = 0; col < 4; ++col) {
        EXPECT_EQ(right[col], area.colorbar.at<uint8_t>(1, col)) << col;
    }
}

TEST(DisplayAreaTest, SnapshotIsADeepCopyWithoutTheColourMap) {
    auto area = std::make_shared<DisplayArea>(cv::Size(3, 2), cv::Size(3, 1));
    area->resize({3, 2});
    area->spectrum.setTo(-4.0f);
    area->mask.setTo(255);
    area->colorbar.setTo(17);
    area->bounds = zelvane_plugins::PortalBounds(1, 2, 3, 4, 5, 6);
    area->time_direction = 5;
    area->colormap = 5;
    area->valid = true;
    area->refresh = true;
    area->content_dirty = true;
    area->color_dirty = false;
    auto copy = area->snapshot();
    // Overwriting the source after the snapshot shows that the copy holds its own pixels.
    area->spectrum.setTo(0.0f);
    EXPECT_EQ(-4.0f, copy->spectrum.at<float>(1, 2));
    EXPECT_EQ(255, copy->mask.at<uint8_t>(0, 0));
    EXPECT_EQ(17, copy->colorbar.at<uint8_t>(0, 2));
    EXPECT_TRUE(copy->bounds.identical(area->bounds));
    EXPECT_EQ(5, copy->time_direction);
    // Only the colour map is reset to unset; the bounds, direction and every flag carry over.
    EXPECT_EQ(-1, copy->colormap);
    EXPECT_TRUE(copy->valid);
    EXPECT_TRUE(copy->refresh);
    EXPECT_TRUE(copy->content_dirty);
    EXPECT_FALSE(copy->color_dirty);
}

} // namespace
} // namespace zelvane
