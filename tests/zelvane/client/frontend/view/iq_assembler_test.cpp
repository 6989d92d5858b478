// The IQ assembler's arithmetic: slices of a region, bin rounding, bounds it refuses, and the memory and duration
// limits asked before every request.
#include "zelvane/client/frontend/view/iq_assembler.h"

#include "zelvane/common/collection/zlc_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// One front-end setting from 100 s to 120 s with two channels of 1 MHz; tiles of 1024 x 1024 pixels spanning
// 2 s x 0.5 MHz.
ZLCMetadata description() {
    ZLCMetadata md({}, true, false, false, 0, 2048, 1024, TileSize{1024, 1024}, 0.5e6, 2.0);
    md.frontEndSettings = {{{100.0, 120.0}, {1e9, 1.002e9}, {{1e9, 1.001e9}, {1.001e9, 1.002e9}}}};
    return md;
}

TEST(IQAssemblerTest, ARegionOnTheBoundaryBetweenTwoChannelsGivesTwoSlices) {
    const ZLCMetadata md = description();
    const auto slices = IQAssembler::calc_slices(PortalBounds(103.0, 106.5, 1.0008e9, 1.001e9, 0, 0), md);
    ASSERT_EQ(2u, slices.size());
    // A bound on a channel's top edge reaches one index past its last tile, which the assembly finds missing.
    EXPECT_EQ("Freq: 1-2 @ fes 0 channel 0. Time: 1-3", slices[0].to_iq_string());
    // The touching channel contributes its first tile.
    EXPECT_EQ("Freq: 0-0 @ fes 0 channel 1. Time: 1-3", slices[1].to_iq_string());
    // Indices are clamped to the setting and its channels.
    const auto clamped = IQAssembler::calc_slices(PortalBounds(90.0, 130.0, 0.9e9, 1.0002e9, 0, 0), md);
    ASSERT_EQ(1u, clamped.size());
    EXPECT_EQ("Freq: 0-0 @ fes 0 channel 0. Time: 0-10", clamped[0].to_iq_string());
    EXPECT_TRUE(IQAssembler::calc_slices(PortalBounds(121.0, 130.0, 1e9, 1.002e9, 0, 0), md).empty());
}

// Two raw files read as one stream (one tuning) count their rows from the first file's start; the row in which the
// second begins holds its first samples under the first file's setting. A new tuning starts a grid of its own.
TEST(IQAssemblerTest, FilesOfOneTuningShareTheGridOfTheFirst) {
    ZLCMetadata md = description();
    const FrontEndSetting first = md.frontEndSettings[0];
    md.frontEndSettings = {{{100.0, 105.0}, first.freqHz, first.channelsHz},
                           {{105.0, 111.0}, first.freqHz, first.channelsHz},
                           {{111.0, 120.0}, {1.002e9, 1.004e9}, {{1.002e9, 1.003e9}, {1.003e9, 1.004e9}}}};
    const auto slices = IQAssembler::calc_slices(PortalBounds(105.5, 109.0, 1.0002e9, 1.0004e9, 0, 0), md);
    ASSERT_EQ(2u, slices.size());
    EXPECT_EQ("Freq: 0-0 @ fes 0 channel 0. Time: 2-2", slices[0].to_iq_string());
    EXPECT_EQ("Freq: 0-0 @ fes 1 channel 0. Time: 2-4", slices[1].to_iq_string());
    const IQPlaneContent::Extent e = IQPlaneContent::slice_extent(slices[1], md);
    EXPECT_DOUBLE_EQ(104.0, e.t0);
    EXPECT_DOUBLE_EQ(110.0, e.t1);

    const auto retuned = IQAssembler::calc_slices(PortalBounds(111.5, 113.0, 1.0022e9, 1.0024e9, 0, 0), md);
    ASSERT_EQ(1u, retuned.size());
    EXPECT_EQ("Freq: 0-0 @ fes 2 channel 0. Time: 0-1", retuned[0].to_iq_string());
    EXPECT_DOUBLE_EQ(111.0, IQPlaneContent::slice_extent(retuned[0], md).t0);
}

TEST(IQAssemblerTest, FrequencyBinsAreRoundedOutwardToMultiplesOfFour) {
    struct Case {
        int64_t fb0, fb1, cols, want0, want1;
    } cases[] = {
        {5, 10, 1024, 4, 12}, {-3, 10, 1024, 0, 12},          {0, 0, 1024, 0, 4},
        {8, 8, 1024, 8, 12},  {1018, 1023, 1024, 1016, 1024}, {-9, -6, 1024, 0, 0},
    };
    for (const auto &c : cases) {
        int64_t fb0 = c.fb0, fb1 = c.fb1;
        IQAssembler::round_bins(fb0, fb1, c.cols);
        EXPECT_EQ(c.want0, fb0) << c.fb0;
        EXPECT_EQ(c.want1, fb1) << c.fb1;
    }
}

TEST(IQAssemblerTest, InvertedNaNOrEmptyBoundsAreNotUsable) {
    const PortalBounds bad[] = {
        {2.0, 1.0, 0.0, 1.0, 0, 0}, {0.0, 1.0, 5.0, 5.0, 0, 0},      {NaN, 1.0, 0.0, 1.0, 0, 0},
        {0.0, 1.0, 0.0, NaN, 0, 0}, {0.0, INFINITY, 0.0, 1.0, 0, 0},
    };
    for (const auto &b : bad) {
        EXPECT_FALSE(IQAssembler::usable_bounds(b)) << b.to_string();
    }
    EXPECT_TRUE(IQAssembler::usable_bounds(PortalBounds(0.0, 1.0, 0.0, 1.0, 0, 0)));
}

TEST(IQAssemblerTest, TheMemoryEstimateOfARegionInsideOneTileIsAbout1Point49GB) {
    const ZLCMetadata md = description();
    const double expected = (48000.0 / 9980.0 * 3.5 + 2.25) * 1024 * 1024 * 16 * 5 / std::pow(2.0, 30);
    const double got =
        IQAssembler::memory_required_gb(PortalBounds(104.2, 105.0, 1.0001e9, 1.0003e9, 0, 0), md, 20.0f, 10000.0f);
    EXPECT_NEAR(expected, got, 1e-9);
    EXPECT_NEAR(1.49, got, 0.005);
}

TEST(IQAssemblerTest, TheMemoryEstimateGrowsWithTheTilesTheAssemblyPlaces) {
    const ZLCMetadata md = description();
    const double one =
        IQAssembler::memory_required_gb(PortalBounds(104.2, 105.0, 1.0001e9, 1.0003e9, 0, 0), md, 20.0f, 10000.0f);
    // Ten time rows of tiles by two channels of three tile indices (the top edge included): 60 tiles, not one.
    const double many =
        IQAssembler::memory_required_gb(PortalBounds(100.0, 119.0, 1e9, 1.002e9, 0, 0), md, 20.0f, 10000.0f);
    EXPECT_NEAR(60.0 * one, many, 1e-9);
    // What the planes alone hold for those tiles (two complex images of 8 bytes a pixel) stays well below it.
    EXPECT_GT(many * std::pow(2.0, 30), 60.0 * 1024 * 1024 * 16);
}

TEST(IQAssemblerTest, ARegionPlayingSixtySecondsIsTooLong) {
    struct Case {
        double seconds, hz;
        double expected;
    } cases[] = {{30.0, 2000.0, 60.0}, {29.9, 2000.0, 59.8}, {1.0, 1000.0, 1.0}};
    for (const auto &c : cases) {
        const PortalBounds b(0.0, c.seconds, 1e9, 1e9 + c.hz, 0, 0);
        EXPECT_NEAR(c.expected, IQAssembler::played_duration_sec(b, 500.0f, 1500.0f), 1e-9);
    }
    EXPECT_FALSE(IQAssembler::played_duration_sec(PortalBounds(0.0, 30.0, 1e9, 1e9 + 2000.0, 0, 0), 500.0f, 1500.0f) <
                 IQAssembler::MAX_PLAYED_SEC);
    EXPECT_TRUE(IQAssembler::played_duration_sec(PortalBounds(0.0, 29.9, 1e9, 1e9 + 2000.0, 0, 0), 500.0f, 1500.0f) <
                IQAssembler::MAX_PLAYED_SEC);
}

} // namespace
} // namespace zelvane
