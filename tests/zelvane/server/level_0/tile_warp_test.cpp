// The band-limited warp of spectrum rows gives what a warp onto the whole tile followed by an add gives.
#include "zelvane/server/level_0/tile_warp.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

// One placement of the 10 x 40 source: it forms the affine matrix [sx 0 tx; 0 sy ty], so source
// pixel (x, y) lands at tile position (sx*x + tx, sy*y + ty).
struct Case {
    const char *name;
    double sx, tx, sy, ty;
};

// With 10 source rows and a 64-row tile, ty = -6 puts rows -6..3 in place so only four land
// inside, ty = 58 leaves rows 64..67 below the tile, and ty = 80 leaves the tile unchanged.
const std::vector<Case> kCases = {
    {"one pixel per bin and row", 1.0, 0.0, 1.0, 7.0},
    {"two pixel columns and five rows per value", 2.0, -3.0, 5.0, 100.25},
    {"rows starting above the tile", 1.0, 0.0, 1.0, -6.0},
    {"rows ending below the tile", 1.0, 0.5, 1.0, 58.0},
    {"rows wholly outside the tile", 1.0, 0.0, 1.0, 80.0},
    {"half a pixel per row, fractional shift", 0.5, 0.25, 0.5, 31.7},
    {"scale a hair above 1 (the IQ tiles)", 1.0000000000000002, 0.0, 1.0000000000000002, 40.0},
    {"whole-pixel shift to the right, rows at the top", 1.0, 13.0, 1.0, 0.0},
    {"whole-pixel shift to the left, a hair off", 1.0, -5.000000001, 0.9999999999, 20.0000000001},
    {"shift off by a tenth of a pixel", 1.0, 3.1, 1.0, 4.0},
    {"scale off by a thousandth", 1.001, 0.0, 1.0, 4.0},
};

// For each case, the band warp added onto a random tile must equal, with zero maximum difference,
// OpenCV's bilinear warp onto the whole tile followed by cv::add.
TEST(TileWarp, BandOfRowsMatchesAWholeTileWarp) {
    cv::RNG rng(12345);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat power(10, 40, CV_32F);
        rng.fill(power, cv::RNG::UNIFORM, -30.0, 40.0);
        // Coverage is 255 everywhere, so the mask's fractional edges come only from bilinear
        // blending with the zero border.
        const cv::Mat coverage(10, 40, CV_8U, cv::Scalar(255));
        const cv::Mat affine = (cv::Mat_<double>(2, 3) << c.sx, 0.0, c.tx, 0.0, c.sy, c.ty);

        cv::Mat tile_power(64, 48, CV_32F);
        rng.fill(tile_power, cv::RNG::UNIFORM, -5.0, 5.0);
        // The mask starts at 3, so the warp is added onto non-zero values; on 8-bit data cv::add
        // saturates at 255, and both paths must saturate alike.
        cv::Mat tile_mask(64, 48, CV_8U, cv::Scalar(3));
        cv::Mat expected_power = tile_power.clone();
        cv::Mat expected_mask = tile_mask.clone();
        cv::Mat full;
        cv::warpAffine(power, full, affine, tile_power.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::add(expected_power, full, expected_power);
        cv::warpAffine(coverage, full, affine, tile_mask.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::add(expected_mask, full, expected_mask);

        // One scratch serves a float warp and then an 8-bit warp, so a scratch left by another
        // type and size is exercised.
        cv::Mat scratch;
        warp_add_rows(power, affine, tile_power, scratch);
        warp_add_rows(coverage, affine, tile_mask, scratch);
        EXPECT_EQ(cv::norm(tile_power, expected_power, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(tile_mask, expected_mask, cv::NORM_INF), 0.0);
        // The band warp must write into the tile in place, keeping its 48 x 64 size.
        EXPECT_EQ(tile_power.size(), cv::Size(48, 64));
    }
}

// Draws 500 random placements onto zeroed tiles, so the result is the warp alone.
TEST(TileWarp, BandOfRowsMatchesAWholeTileWarpForManyPlacements) {
    // Batches of 10 rows at any fraction of a row, as the spectrogram tiles take them, and others.
    cv::RNG rng(777);
    cv::Mat power(10, 40, CV_32F);
    rng.fill(power, cv::RNG::UNIFORM, -30.0, 40.0);
    const cv::Mat coverage(10, 40, CV_8U, cv::Scalar(255));
    for (int i = 0; i < 500; ++i) {
        // Every fifth draw takes a scale from 0.3 to 4; the rest stay within 1e-9 of 1, as
        // spectrogram rows do.
        const double sy = i % 5 == 0 ? rng.uniform(0.3, 4.0) : 1.0 + rng.uniform(-1e-9, 1e-9);
        const double sx = i % 3 == 0 ? rng.uniform(0.5, 2.0) : 1.0;
        const double ty = rng.uniform(-15.0, 70.0);
        // Even draws shift by a fraction of a pixel and odd draws by whole pixels, covering both
        // interpolated and exact column placement.
        const double tx = i % 2 == 0 ? rng.uniform(-8.0, 8.0) : std::round(rng.uniform(-8.0, 8.0));
        const cv::Mat affine = (cv::Mat_<double>(2, 3) << sx, 0.0, tx, 0.0, sy, ty);
        cv::Mat full;
        cv::Mat expected_power = cv::Mat::zeros(64, 48, CV_32F);
        cv::Mat expected_mask = cv::Mat::zeros(64, 48, CV_8U);
        cv::warpAffine(power, full, affine, expected_power.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::add(expected_power, full, expected_power);
        cv::warpAffine(coverage, full, affine, expected_mask.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::add(expected_mask, full, expected_mask);
        cv::Mat tile_power = cv::Mat::zeros(64, 48, CV_32F);
        cv::Mat tile_mask = cv::Mat::zeros(64, 48, CV_8U);
        cv::Mat scratch;
        warp_add_rows(power, affine, tile_power, scratch);
        warp_add_rows(coverage, affine, tile_mask, scratch);
        // ASSERT stops at the first mismatch and prints its placement, rather than repeating the
        // failure hundreds of times.
        ASSERT_EQ(cv::norm(tile_power, expected_power, cv::NORM_INF), 0.0) << sx << " " << tx << " " << sy << " " << ty;
        ASSERT_EQ(cv::norm(tile_mask, expected_mask, cv::NORM_INF), 0.0) << sx << " " << tx << " " << sy << " " << ty;
    }
}

// What OpenCV's warp of `source` onto the whole of `tile` (bilinear, constant border 0) followed by an add gives.
cv::Mat opencv_warp_added(const cv::Mat &source, const cv::Mat &affine, const cv::Mat &tile) {
    cv::Mat full;
    cv::warpAffine(source, full, affine, tile.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::Mat sum;
    cv::add(tile, full, sum);
    return sum;
}

// Works on a clone, so the same `tile` stays unchanged for the reference warp.
cv::Mat warped(const cv::Mat &source, const cv::Mat &affine, const cv::Mat &tile) {
    cv::Mat out = tile.clone();
    cv::Mat scratch;
    warp_add_rows(source, affine, out, scratch);
    return out;
}

// Equal bit for bit (infinities and signed zeros too, which a norm of the difference would not see).
bool same_bits(const cv::Mat &a, const cv::Mat &b) {
    // Both sides come from clone or cv::add here, whose data is continuous, so one memcmp over
    // total() * elemSize() bytes covers every element.
    return a.size() == b.size() && a.type() == b.type() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(TileWarp, EveryTypeAndPlacementGivesOpenCvsWarpBitForBit) {
    // Power (with infinities), two-channel IQ planes, coverage and arbitrary 8-bit values, from a few source columns
    // per pixel (long spectra) to a few pixels per column, up to the widest source OpenCV's warp takes.
    cv::RNG rng(2024);
    for (int i = 0; i < 400; ++i) {
        // i % 4 picks the type: 1 gives two-channel float, 2 gives 8-bit, and 0 and 3 give single
        // float.
        const int type = i % 4 == 1 ? CV_32FC2 : (i % 4 == 2 ? CV_8U : CV_32F);
        // Every tenth draw takes 20000 to 32766 columns, since the upper bound of rng.uniform is
        // exclusive.
        const bool wide = i % 10 == 9;
        const int cols = wide ? rng.uniform(20000, 32767) : rng.uniform(2, 700);
        cv::Mat source(rng.uniform(1, 20), cols, type);
        // Half of the 8-bit draws (i % 8 == 2) are all 255, like coverage masks; the others hold
        // random bytes from 0 to 255.
        if (type == CV_8U && i % 8 == 2) {
            source.setTo(255);
        } else if (type == CV_8U) {
            rng.fill(source, cv::RNG::UNIFORM, 0, 256);
        } else {
            rng.fill(source, cv::RNG::UNIFORM, -30.0, 40.0);
            // On two-channel data this sets only the first channel of the first pixel.
            source.at<float>(0, 0) = -std::numeric_limits<float>::infinity();
        }
        // Wide sources get 16 to 64 source columns per pixel; every third other draw takes a scale
        // log-uniform between 0.02 and 3; the rest use 1, nudged by up to 1e-9 on draws where i %
        // 5 == 0.
        const double sx = wide ? 1.0 / rng.uniform(16.0, 64.0)
                               : (i % 3 == 0 ? std::exp(rng.uniform(std::log(0.02), std::log(3.0)))
                                             : 1.0 + (i % 5 == 0 ? rng.uniform(-1e-9, 1e-9) : 0.0));
        const double sy = i % 4 == 0 ? rng.uniform(0.3, 4.0) : 1.0;
        // For a wide source, tx lies in [-cols*sx, 0], so the tile's left edge falls inside the
        // warped span; for example, 30000 columns at 1/32 span 937.5 pixels.
        const double tx = wide ? -rng.uniform(0.0, cols * sx) : rng.uniform(-50.0, 50.0);
        const double ty = rng.uniform(-20.0, 70.0);
        const cv::Mat affine = (cv::Mat_<double>(2, 3) << sx, 0.0, tx, 0.0, sy, ty);
        cv::Mat tile(rng.uniform(1, 80), rng.uniform(1, 600), type);
        if (type == CV_8U) {
            rng.fill(tile, cv::RNG::UNIFORM, 0, 256);
        } else {
            rng.fill(tile, cv::RNG::UNIFORM, -5.0, 5.0);
        }
        ASSERT_TRUE(same_bits(warped(source, affine, tile), opencv_warp_added(source, affine, tile)))
            << "case " << i << ": " << sx << " " << tx << " " << sy << " " << ty << " type " << type;
    }
}

TEST(TileWarp, RefusesWhatItCannotWarp) {
    const cv::Mat power(4, 8, CV_32F, cv::Scalar(1.0f));
    cv::Mat tile(8, 8, CV_32F, cv::Scalar(0.0f));
    cv::Mat bytes(8, 8, CV_8U, cv::Scalar(0));
    cv::Mat scratch;
    // The half-pixel shift itself is accepted elsewhere; here it is refused only because the float
    // source does not match the 8-bit tile.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1.0, 0.0, 0.5, 0.0, 1.0, 0.5);
    // A non-zero off-diagonal term (0.1) makes the mapping a shear rather than a row placement,
    // which must be refused.
    const cv::Mat rotation = (cv::Mat_<double>(2, 3) << 1.0, 0.1, 0.0, 0.0, 1.0, 0.0);
    const cv::Mat far_away = (cv::Mat_<double>(2, 3) << 1.0, 0.0, 1e300, 0.0, 1.0, 0.5);
    EXPECT_THROW(warp_add_rows(power, rotation, tile, scratch), std::invalid_argument);
    EXPECT_THROW(warp_add_rows(power, shift, bytes, scratch), std::invalid_argument);
    EXPECT_THROW(warp_add_rows(power, far_away, tile, scratch), std::invalid_argument);
    // None of the refused calls may have added anything to the tile.
    EXPECT_EQ(cv::countNonZero(tile), 0);
}

// A source whose columns hold the number of their block of `block` columns: a tile pixel whose two taps lie in one
// block takes exactly that number.
cv::Mat block_numbers(int rows, int cols, int block) {
    // With block = 1000, columns 0..999 hold 0 and columns 1000..1999 hold 1.
    cv::Mat source(rows, cols, CV_32F);
    for (int c = 0; c < cols; ++c) {
        source.col(c).setTo(static_cast<float>(c / block));
    }
    return source;
}

// Checks a warp of block_numbers onto whole rows `row0` .. `row0` + rows - 1 of the tile.
void expect_blocks(const cv::Mat &power, const cv::Mat &mask, const cv::Mat &affine, int row0, int rows, int cols,
                   int block) {
    // Inverts the column mapping: tile column x reads source position (x - tx) / sx.
    const double per_column = 1.0 / affine.at<double>(0, 0);
    const double origin = -affine.at<double>(0, 2) * per_column;
    int checked = 0;
    for (int x = 0; x < power.cols; ++x) {
        const double position = origin + per_column * x;
        // Skips columns whose taps would reach the zero border outside the source.
        if (position < 1.0 || position > cols - 2.0) {
            continue;
        }
        const auto tap = static_cast<int>(std::floor(position));
        // Requires columns tap-1 through tap+2 to lie in one block, so interpolation gives that
        // block's number exactly; position 1998.4 with block 1000 spans blocks 1 and 2 and is
        // skipped.
        if ((tap - 1) / block != (tap + 2) / block) {
            continue;
        }
        for (int y = row0; y < row0 + rows; ++y) {
            ASSERT_EQ(power.at<float>(y, x), static_cast<float>(tap / block)) << x << "," << y;
            ASSERT_EQ(mask.at<uchar>(y, x), 255) << x << "," << y;
        }
        ++checked;
    }
    // More than half of the tile's columns must have been checked, so skipped columns cannot hide
    // a misplaced source.
    EXPECT_GT(checked, power.cols / 2);
    // With sy = 1 and a whole-row ty, coverage must stop exactly at the band's first and last
    // rows.
    EXPECT_EQ(cv::countNonZero(mask.rowRange(0, row0)), 0);
    EXPECT_EQ(cv::countNonZero(mask.rowRange(row0 + rows, mask.rows)), 0);
}

TEST(TileWarp, SourcesWiderThanOneWarpTakesArePlaced) {
    struct Wide {
        const char *name;
        int cols;
        int tile_cols;
    };
    const Wide cases[] = {
        {"32767 columns, the first width a single warp refuses", 32767, 100},
        {"40000 columns onto 300 pixels", 40000, 300},
        {"1.3 million columns, past the fixed-point range of one warp", 1300000, 200},
    };
    for (const Wide &c : cases) {
        SCOPED_TRACE(c.name);
        const int rows = 2;
        const int block = 1000;
        const cv::Mat power = block_numbers(rows, c.cols, block);
        const cv::Mat coverage(rows, c.cols, CV_8U, cv::Scalar(255));
        // Spreads the whole source over the tile: 40000 columns onto 300 pixels is about 133.3
        // columns per pixel.
        const double sx = static_cast<double>(c.tile_cols) / c.cols;
        // ty = 3 places the two source rows on tile rows 3 and 4, which matches row0 = 3 and rows
        // = 2 in the check below; tx = 0.37 keeps the columns fractional.
        const cv::Mat affine = (cv::Mat_<double>(2, 3) << sx, 0.0, 0.37, 0.0, 1.0, 3.0);
        cv::Mat tile_power = cv::Mat::zeros(8, c.tile_cols, CV_32F);
        cv::Mat tile_mask = cv::Mat::zeros(8, c.tile_cols, CV_8U);
        cv::Mat scratch;
        ASSERT_NO_THROW(warp_add_rows(power, affine, tile_power, scratch));
        ASSERT_NO_THROW(warp_add_rows(coverage, affine, tile_mask, scratch));
        expect_blocks(tile_power, tile_mask, affine, 3, rows, c.cols, block);
    }
}

} // namespace
} // namespace zelvane
