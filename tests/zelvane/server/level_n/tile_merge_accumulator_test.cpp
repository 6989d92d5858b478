/*
 * Checks how TileMergeAccumulator turns 8-bit tiles into dB, folds later tiles into a
 * mask-weighted running mean, and quantises the result back to 8 bits with a scale and offset it
 * derives. Each test builds the accumulator at the tile size and calls start once with the first
 * tile. It then calls fold for each further tile and reads merged_db, merged_mask or quantise
 * afterwards. Every input carries its own scale and offset, so a pixel's dB is (pixel - offset) /
 * scale.
 */
#include "zelvane/server/level_n/tile_merge_accumulator.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace zelvane {
namespace {

// Wraps the vector's bytes as a one-row 8-bit image without copying, then clones it so the
// returned Mat owns its pixels and outlives the temporary vectors the tests pass; the const_cast
// only satisfies the Mat constructor, and nothing writes through it before the clone.
cv::Mat row_u8(const std::vector<uint8_t> &values) {
    return cv::Mat(1, static_cast<int>(values.size()), CV_8U, const_cast<uint8_t *>(values.data())).clone();
}

// Each column is one case: the first tile's dB and mask, then the second tile's, folded with scale 1 and offset 0 so
// that a pixel's value is its dB.
TEST(TileMergeAccumulator, FoldsTwoTilesByTheirMasks) {
    struct Case {
        const char *name;
        uint8_t db_a, mask_a, db_b, mask_b;
        float db;
        uint8_t mask;
    };
    const Case cases[] = {
        {"two full tiles give their mean", 10, 255, 30, 255, 20.0f, 255},
        {"an uncovered first tile yields the second's value and mask", 10, 0, 30, 200, 30.0f, 200},
        {"an uncovered second tile keeps the first", 10, 200, 30, 0, 10.0f, 200},
        {"masks 200 and 100 weigh 2:1 and saturate to 255", 10, 200, 40, 100, 20.0f, 255},
        {"two uncovered pixels keep no value and no NaN", 10, 0, 30, 0, 0.0f, 0},
    };
    // Lays the cases side by side, with column i of each row holding case i, so one start and one
    // fold test them all at once.
    std::vector<uint8_t> a, ma, b, mb;
    for (const Case &c : cases) {
        a.push_back(c.db_a);
        ma.push_back(c.mask_a);
        b.push_back(c.db_b);
        mb.push_back(c.mask_b);
    }
    const int n = static_cast<int>(a.size());
    TileMergeAccumulator acc(1, n);
    acc.start(row_u8(a), row_u8(ma), 1.0, 0.0);
    acc.fold(row_u8(b), row_u8(mb), 1.0, 0.0);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        const float db = acc.merged_db().at<float>(0, i);
        EXPECT_TRUE(std::isfinite(db));
        EXPECT_NEAR(cases[i].db, db, 1e-4);
        EXPECT_EQ(cases[i].mask, acc.merged_mask().at<uint8_t>(0, i));
    }
}

// After start and one fold, the merged tile counts as a single full-weight tile against the next
// one, so three tiles give (d1 + d2) / 4 + d3 / 2 rather than their plain mean; for d = 10, 30, 60
// that is 40, where the mean would be 33.3.
TEST(TileMergeAccumulator, ThreeFullTilesWeighTheAccumulatedTileAsOne) {
    cv::Mat d1(4, 5, CV_8U), d2(4, 5, CV_8U), d3(4, 5, CV_8U);
    // A fixed seed makes the random tiles the same on every run.
    cv::RNG rng(3);
    rng.fill(d1, cv::RNG::UNIFORM, 0, 256);
    rng.fill(d2, cv::RNG::UNIFORM, 0, 256);
    rng.fill(d3, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat full(4, 5, CV_8U, cv::Scalar(255));
    TileMergeAccumulator acc(4, 5);
    acc.start(d1, full, 1.0, 0.0);
    acc.fold(d2, full, 1.0, 0.0);
    acc.fold(d3, full, 1.0, 0.0);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            const float expected = (d1.at<uint8_t>(r, c) + d2.at<uint8_t>(r, c)) / 4.0f + d3.at<uint8_t>(r, c) / 2.0f;
            EXPECT_NEAR(expected, acc.merged_db().at<float>(r, c), 1e-3) << r << "," << c;
        }
    }
    // Full masks stay at 255 through every fold, since the summed weight saturates.
    EXPECT_EQ(0, cv::countNonZero(acc.merged_mask() != 255));
}

// The first two tiles are uncovered, so their values 200 and 100 carry no weight; the covered
// third tile replaces them outright rather than being averaged with them.
TEST(TileMergeAccumulator, ALaterTileSuppliesAPixelThatTwoUncoveredTilesLeftEmpty) {
    TileMergeAccumulator acc(1, 1);
    acc.start(row_u8({200}), row_u8({0}), 1.0, 0.0);
    acc.fold(row_u8({100}), row_u8({0}), 1.0, 0.0);
    acc.fold(row_u8({50}), row_u8({255}), 1.0, 0.0);
    EXPECT_FLOAT_EQ(50.0f, acc.merged_db().at<float>(0, 0));
    EXPECT_EQ(255, acc.merged_mask().at<uint8_t>(0, 0));
}

TEST(TileMergeAccumulator, TurnsPixelsIntoDbWithTheTilesQuantisation) {
    TileMergeAccumulator acc(1, 2);
    // dB = (pixel - offset) / scale: 100 -> 40 and 20 -> 0 with scale 2, offset 20.
    acc.start(row_u8({100, 20}), row_u8({255, 255}), 2.0, 20.0);
    EXPECT_FLOAT_EQ(40.0f, acc.merged_db().at<float>(0, 0));
    EXPECT_FLOAT_EQ(0.0f, acc.merged_db().at<float>(0, 1));
    // The second tile has its own quantisation: scale 1, offset -10 turns 30 into 40 dB and 30 into 40 again.
    acc.fold(row_u8({30, 30}), row_u8({255, 255}), 1.0, -10.0);
    EXPECT_FLOAT_EQ(40.0f, acc.merged_db().at<float>(0, 0));
    EXPECT_FLOAT_EQ(20.0f, acc.merged_db().at<float>(0, 1));
}

TEST(TileMergeAccumulator, QuantisesToAFiniteScaleInEveryCase) {
    struct Case {
        const char *name;
        std::vector<uint8_t> db; // dB + 10, as read with scale 1 and offset 10
        std::vector<uint8_t> mask;
        float scale, offset;
        std::vector<uint8_t> pixels;
    };
    // Read with scale 1 and offset 10, the first case's pixels 0, 50, 25 are -10, 40, 15 dB; a 50
    // dB spread over 255 levels gives scale 5.1, and offset 51 puts -10 dB at 0 and 40 dB at 255,
    // while 15 dB maps to 127.5, expected as 128. Its third mask of 10 still counts as covered. A
    // flat 20 dB tile falls back to scale 1 and offset -20, and a tile without cover to scale 1
    // and offset 0.
    const Case cases[] = {
        {"range -10 to 40 dB", {0, 50, 25}, {255, 255, 10}, 5.1f, 51.0f, {0, 255, 128}},
        {"uncovered pixels are left out of the range and stored as 0",
         {0, 50, 90},
         {255, 255, 0},
         5.1f,
         51.0f,
         {0, 255, 0}},
        {"a flat tile reads back its one value", {30, 30, 30}, {255, 100, 0}, 1.0f, -20.0f, {0, 0, 0}},
        {"a tile without cover", {30, 60, 90}, {0, 0, 0}, 1.0f, 0.0f, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TileMergeAccumulator acc(1, 3);
        // Every case reads its dB with scale 1 and offset 10, so each stored byte is its dB plus
        // 10.
        acc.start(row_u8(c.db), row_u8(c.mask), 1.0, 10.0);
        cv::Mat image;
        float scale = 0;
        float offset = 0;
        acc.quantise(image, scale, offset);
        // The scale must be positive and finite, because reading a pixel back divides by it.
        EXPECT_TRUE(std::isfinite(scale) && scale > 0);
        EXPECT_FLOAT_EQ(c.scale, scale);
        EXPECT_FLOAT_EQ(c.offset, offset);
        ASSERT_EQ(CV_8U, image.type());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.pixels[i], image.at<uint8_t>(0, i)) << i;
    }
}

TEST(TileMergeAccumulator, ASpreadTooNarrowForASingleScaleStillGetsAFiniteOne) {
    // dB values 0 and 1e-37: 255 / 1e-37 is a double, but no float; the stored scale must still be finite.
    TileMergeAccumulator acc(1, 2);
    acc.start(row_u8({0, 1}), row_u8({255, 255}), 1e37, 0.0);
    cv::Mat image;
    float scale = 0;
    float offset = 0;
    acc.quantise(image, scale, offset);
    EXPECT_TRUE(std::isfinite(scale) && scale > 0) << scale;
    EXPECT_TRUE(std::isfinite(offset)) << offset;
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(0.0, (image.at<uint8_t>(0, i) - offset) / scale, 1e-6) << i;
}

TEST(TileMergeAccumulator, RefusesImagesOfAnotherSize) {
    TileMergeAccumulator acc(2, 2);
    // An image of the wrong size throws in start and in fold alike; fold is checked here without
    // any successful start before it.
    EXPECT_THROW(acc.start(cv::Mat::zeros(3, 2, CV_8U), cv::Mat::zeros(2, 2, CV_8U), 1.0, 0.0), std::runtime_error);
    EXPECT_THROW(acc.fold(cv::Mat::zeros(2, 2, CV_8U), cv::Mat::zeros(2, 3, CV_8U), 1.0, 0.0), std::runtime_error);
}

} // namespace
} // namespace zelvane
