// The band-limited warp of spectrum rows gives what a warp onto the whole tile followed by an add gives.
#include "zelvane/server/level_0/tile_warp.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace zelvane {
namespace {

struct Case {
    const char *name;
    double sx, tx, sy, ty;
};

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

TEST(TileWarp, BandOfRowsMatchesAWholeTileWarp) {
    cv::RNG rng(12345);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat power(10, 40, CV_32F);
        rng.fill(power, cv::RNG::UNIFORM, -30.0, 40.0);
        const cv::Mat coverage(10, 40, CV_8U, cv::Scalar(255));
        const cv::Mat affine = (cv::Mat_<double>(2, 3) << c.sx, 0.0, c.tx, 0.0, c.sy, c.ty);

        cv::Mat tile_power(64, 48, CV_32F);
        rng.fill(tile_power, cv::RNG::UNIFORM, -5.0, 5.0);
        cv::Mat tile_mask(64, 48, CV_8U, cv::Scalar(3));
        cv::Mat expected_power = tile_power.clone();
        cv::Mat expected_mask = tile_mask.clone();
        cv::Mat full;
        cv::warpAffine(power, full, affine, tile_power.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::add(expected_power, full, expected_power);
        cv::warpAffine(coverage, full, affine, tile_mask.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::add(expected_mask, full, expected_mask);

        cv::Mat scratch;
        warp_add_rows(power, affine, tile_power, scratch);
        warp_add_rows(coverage, affine, tile_mask, scratch);
        EXPECT_EQ(cv::norm(tile_power, expected_power, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(tile_mask, expected_mask, cv::NORM_INF), 0.0);
        EXPECT_EQ(tile_power.size(), cv::Size(48, 64));
    }
}

TEST(TileWarp, BandOfRowsMatchesAWholeTileWarpForManyPlacements) {
    // Batches of 10 rows at any fraction of a row, as the spectrogram tiles take them, and others.
    cv::RNG rng(777);
    cv::Mat power(10, 40, CV_32F);
    rng.fill(power, cv::RNG::UNIFORM, -30.0, 40.0);
    const cv::Mat coverage(10, 40, CV_8U, cv::Scalar(255));
    for (int i = 0; i < 500; ++i) {
        const double sy = i % 5 == 0 ? rng.uniform(0.3, 4.0) : 1.0 + rng.uniform(-1e-9, 1e-9);
        const double sx = i % 3 == 0 ? rng.uniform(0.5, 2.0) : 1.0;
        const double ty = rng.uniform(-15.0, 70.0);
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
        ASSERT_EQ(cv::norm(tile_power, expected_power, cv::NORM_INF), 0.0) << sx << " " << tx << " " << sy << " " << ty;
        ASSERT_EQ(cv::norm(tile_mask, expected_mask, cv::NORM_INF), 0.0) << sx << " " << tx << " " << sy << " " << ty;
    }
}

} // namespace
} // namespace zelvane
