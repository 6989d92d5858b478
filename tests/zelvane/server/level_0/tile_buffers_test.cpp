// Tile images are cleared to 0 whole, whatever their type and layout; new storage for overwriting asks for huge pages.
#include "zelvane/server/level_0/tile_buffers.h"

#include "support/huge_page_flags.h"
#include "zelvane/common/base/system_memory.h"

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

// Every new buffer asks for huge pages, also one made anew where the buffer before it stood: the allocator maps a
// buffer this large on its own and may map the next one at the same address. A buffer kept by its shape keeps its
// pixels.
TEST(TileBuffers, NewStorageForOverwritingAsksForHugePages) {
    constexpr int ROWS = 5120;
    constexpr int COLS = 8192; // 40 MiB: above what the allocator takes from its heap
    cv::Mat image;
    create_for_overwrite(image, ROWS, COLS, CV_8U);
    const auto middle = [&] { return image.data + image.total() / 2; };
    if (!test::huge_pages_asked(middle()))
        GTEST_SKIP() << "The kernel does not give huge pages on request: " << test::mapping_flags(middle());
    image.setTo(9);
    const uchar *first = image.data;
    create_for_overwrite(image, ROWS, COLS, CV_8U);
    EXPECT_EQ(image.data, first);
    EXPECT_EQ(image.at<uchar>(ROWS - 1, COLS - 1), 9);

    // Other shapes of the same size: the storage is made anew, most likely where it stood.
    for (const cv::Size size : {cv::Size(COLS / 2, ROWS * 2), cv::Size(COLS, ROWS)}) {
        create_for_overwrite(image, size.height, size.width, CV_8U);
        EXPECT_TRUE(test::huge_pages_asked(middle())) << size << ": " << test::mapping_flags(middle());
    }
}

} // namespace
} // namespace zelvane
