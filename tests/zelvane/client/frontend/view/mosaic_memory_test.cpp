// The pool that hands mosaic memory from planes that end to planes that begin.
#include "zelvane/client/frontend/view/mosaic_memory.h"

#include "zelvane/client/frontend/view/plane_content.h"
#include "zelvane/client/frontend/view/slice.h"

#include "zelvane/client/frontend/view/view_fixtures.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zelvane {
namespace {

class MosaicMemoryTest : public ::testing::Test {
protected:
    // The pool is static and shared by every test; clearing it on both sides keeps kept memory
    // from passing between tests.
    void SetUp() override { MosaicMemory::clear(); }
    void TearDown() override { MosaicMemory::clear(); }
};

TEST_F(MosaicMemoryTest, KeptMemoryGoesToTheSmallestRequestItFitsOfItsType) {
    cv::Mat small = MosaicMemory::take(CV_32FC1, 100);
    cv::Mat large = MosaicMemory::take(CV_32FC1, 1000);
    const void *small_pixels = small.data;
    const void *large_pixels = large.data;
    // Giving empties the caller's Mat, as the next check shows, so the pool holds the only
    // reference.
    MosaicMemory::give(large);
    MosaicMemory::give(small);
    EXPECT_TRUE(small.empty());
    struct Case {
        int type;
        int64_t elements;
        const void *expected; // null: new memory
    };
    // Best fit within the type: a request gets the smallest kept block of its type with at least
    // as many elements, and each block is handed out only once.
    const Case cases[] = {
        {CV_8UC1, 50, nullptr},       // another type
        {CV_32FC1, 1001, nullptr},    // too large for either
        {CV_32FC1, 50, small_pixels}, // the smaller one that fits
        {CV_32FC1, 50, large_pixels}, // the only one left
        {CV_32FC1, 50, nullptr},      // nothing left
    };
    std::vector<cv::Mat> taken; // held, so that the allocator cannot hand their memory out again meanwhile
    for (const Case &c : cases) {
        const cv::Mat &got = taken.emplace_back(MosaicMemory::take(c.type, c.elements));
        EXPECT_EQ(c.type, got.type());
        EXPECT_GE(static_cast<int64_t>(got.total()), c.elements);
        if (c.expected != nullptr) {
            EXPECT_EQ(c.expected, got.data) << c.elements;
        } else {
            EXPECT_NE(small_pixels, got.data) << c.elements;
            EXPECT_NE(large_pixels, got.data) << c.elements;
        }
    }
}

TEST_F(MosaicMemoryTest, MemoryStillSharedOrBeyondTheLimitIsNotKept) {
    cv::Mat shared = MosaicMemory::take(CV_8UC1, 64);
    // The column view shares the pixels, so give cannot keep them, and a later take must return
    // other memory.
    const cv::Mat view = shared.colRange(0, 10);
    MosaicMemory::give(shared);
    EXPECT_NE(view.data, MosaicMemory::take(CV_8UC1, 10).data) << "pixels still in use must not be handed out";

    // Kept up to the limit, the oldest dropped first.
    const int64_t third = MosaicMemory::MAX_BYTES / 3;
    // Four blocks of a third of MAX_BYTES exceed the limit by one. Giving the fourth drops the
    // first, and the three left come back in the order they were given.
    cv::Mat stores[4];
    const void *pixels[4];
    for (int i = 0; i < 4; ++i) {
        stores[i] = MosaicMemory::take(CV_8UC1, third);
        pixels[i] = stores[i].data;
    }
    for (cv::Mat &store : stores) {
        MosaicMemory::give(store);
    }
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(pixels[i], MosaicMemory::take(CV_8UC1, third).data) << i;
    }
}

TEST_F(MosaicMemoryTest, ANewPlaneWritesIntoTheMemoryOfOneThatEndedAndShowsNoneOfItsPixels) {
    test::ensure_view_loggers();
    // Two time tiles by three frequency tiles, each tile 4 x 3.
    const Slice slice({0, 1}, {0, 2}, 0, 0);
    const void *pixels = nullptr;
    {
        PlaneContent ended(4, 3, "ended");
        ended.set_slice(slice);
        ended.spectrum.setTo(7.0f);
        ended.mask.setTo(255);
        pixels = ended.spectrum.data;
    }
    PlaneContent next(4, 3, "next");
    // One time tile by two frequency tiles needs fewer elements than the ended plane had, so this
    // plane takes the ended plane's spectrum block.
    next.set_slice(Slice({3, 3}, {0, 1}, 0, 0));
    EXPECT_EQ(pixels, next.spectrum.data);
    // The reused memory is reset: the mask to 0 and every spectrum value to the lowest float
    // rather than to zero, so the old 7s and 255s never show.
    EXPECT_EQ(0, cv::countNonZero(next.mask));
    EXPECT_EQ(0, cv::countNonZero(next.spectrum != std::numeric_limits<float>::lowest()));
}

} // namespace
} // namespace zelvane
