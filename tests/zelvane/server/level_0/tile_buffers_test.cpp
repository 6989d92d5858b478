// Tile images are cleared to 0 whole, whatever their type and layout.
#include "zelvane/server/level_0/tile_buffers.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace zelvane {
namespace {

TEST(TileBuffers, ClearingSetsEveryPixelToZeroAndNothingOutside) {
    for (const int type : {CV_32F, CV_8U, CV_32FC2}) {
        SCOPED_TRACE(type);
        for (const bool first : {true, false}) {
            cv::Mat image(300, 257, type, cv::Scalar::all(-3.5));
            clear_image(image, first);
            EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
        }
        // A region of a larger image: its rows are not one block, and the pixels around it stay.
        cv::Mat whole(40, 50, type, cv::Scalar::all(7));
        cv::Mat region = whole(cv::Rect(5, 6, 20, 10));
        ASSERT_FALSE(region.isContinuous());
        clear_image(region, true);
        EXPECT_EQ(cv::countNonZero(region.reshape(1)), 0);
        EXPECT_EQ(cv::countNonZero(whole.reshape(1)), (40 * 50 - 20 * 10) * whole.channels());
    }
}

} // namespace
} // namespace zelvane
