#include "zelvane/server/level_0/tile0.h"

#include "level0_fixtures.h"

#include <opencv2/core.hpp>

namespace zelvane {
namespace {

// The grid of the placement examples: 10 s by 500 kHz tiles of 100 rows by 500 columns, batches of 2 kHz bins and
// 0.5 s rows, so one bin is two pixel columns and one row five pixel rows.
constexpr double GRID_SEC = 10;
constexpr double GRID_HZ = 500000;
constexpr double BIN_HZ = 2000;
constexpr double ROW_SEC = 0.5;

class Tile0Test : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    std::shared_ptr<Tile0> tile(int64_t ti, int64_t fi) {
        auto t = std::make_shared<Tile0>(get_logger("Stage1Plane"), 0, 0, PrecTime(GRID_SEC), GRID_HZ, 100, 500);
        t->reset(ti, fi);
        return t;
    }

    // Places `rows` x `cols` of constant power starting at `start` seconds and `low` Hz.
    int place(Tile0 &t, double start, double low, int rows, int cols, float db = 7.0f) {
        const cv::Mat power(rows, cols, CV_32F, cv::Scalar(db));
        const cv::Mat coverage(rows, cols, CV_8U, cv::Scalar(255));
        return t.addSpectrum(power, coverage, power_scratch, coverage_scratch, PrecTime(start), low, rows * ROW_SEC,
                             cols * BIN_HZ);
    }

    cv::Mat power_scratch, coverage_scratch;
};

TEST_F(Tile0Test, ConstructionRefusesBadGrids) {
    struct Case {
        double grid_sec, grid_hz;
        int64_t tz, fz;
        const char *message;
    };
    const Case cases[] = {
        {0, 1, 0, 0, "gridT <= 0! (0, 0)"},
        {-1.5, 1, 0, 0, "gridT <= 0! (-1, -0.5)"},
        {1, 0, 0, 0, "gridF <= 0! 0"},
        {1, 1, 1, 0, "impossible condition: tzfz != 0"},
        {1, 1, 0, 2, "impossible condition: tzfz != 0"},
    };
    for (const Case &c : cases) {
        try {
            Tile0 t(get_logger("Stage1Plane"), c.tz, c.fz, PrecTime(c.grid_sec), c.grid_hz, 4, 4);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(Tile0Test, ResetSetsKeyBoundsAndClears) {
    auto t = tile(160000000, 3);
    place(*t, 1600000000.0, 1500000.0, 20, 250);
    t->reset(160000001, 4);
    EXPECT_EQ(t->ti, 160000001);
    EXPECT_EQ(t->fi, 4);
    EXPECT_EQ(t->timeLo, PrecTime(1600000010.0));
    EXPECT_EQ(t->timeHi, PrecTime(1600000020.0));
    EXPECT_DOUBLE_EQ(t->freqLo, 2000000.0);
    EXPECT_DOUBLE_EQ(t->freqHi, 2500000.0);
    EXPECT_EQ(cv::countNonZero(t->power), 0);
    EXPECT_EQ(cv::countNonZero(t->mask), 0);
    EXPECT_EQ(cv::countNonZero(t->affine), 0);
}

TEST_F(Tile0Test, PlacesBinsAndRowsOntoPixels) {
    auto t = tile(160000000, 3);
    // Column 0 begins at the tile's lower edge and row 0 at its start: no offsets.
    EXPECT_EQ(place(*t, 1600000000.0, 1500000.0, 19, 260), PLACED);
    const cv::Mat expected = (cv::Mat_<double>(2, 3) << 2.0, 0, 0, 0, 5.0, 0);
    EXPECT_TRUE(test::same_mat(t->affine, expected)) << t->affine;
    // The batch covers the whole tile: interior pixels are fully covered with the batch's value.
    EXPECT_EQ(t->mask.at<uint8_t>(50, 250), 255);
    EXPECT_FLOAT_EQ(t->power.at<float>(50, 250), 7.0f);
    EXPECT_EQ(t->mask.at<uint8_t>(0, 0), 255);
    // The last pixel column lies half a bin below the tile's upper edge and draws on the bin beyond that edge.
    EXPECT_EQ(t->mask.at<uint8_t>(50, 499), 255);
    EXPECT_FLOAT_EQ(t->power.at<float>(50, 499), 7.0f);

    // Half a bin and a whole row later: offsets of one pixel column and five pixel rows.
    auto u = tile(160000000, 3);
    EXPECT_EQ(place(*u, 1600000000.5, 1501000.0, 4, 10), PLACED);
    EXPECT_DOUBLE_EQ(u->affine.at<double>(0, 2), 1.0);
    EXPECT_DOUBLE_EQ(u->affine.at<double>(1, 2), 5.0);
    EXPECT_EQ(u->mask.at<uint8_t>(10, 10), 255);
    EXPECT_EQ(u->mask.at<uint8_t>(0, 10), 0) << "rows before the batch stay uncovered";
    EXPECT_EQ(u->mask.at<uint8_t>(10, 40), 0) << "columns beyond the batch stay uncovered";
}

TEST_F(Tile0Test, ReportsBatchesOutOfPlace) {
    struct Case {
        const char *name;
        double start, low;
        int rows, cols;
        int code;
        const char *level, *message;
    };
    // Tile (160000000, 3): 1600000000..1600000010 s, 1.5..2.0 MHz.
    const Case cases[] = {
        {"starts in the next row", 1600000010.0, 1500000, 4, 10, TOO_LATE, "error", "spectrum too late"},
        {"below the tile", 1600000000.0, 1000000, 4, 10, TOO_FAR_LEFT, "warning", "spectrum too far left"},
        {"above the tile", 1600000000.0, 2100000, 4, 10, TOO_FAR_RIGHT, "warning", "spectrum too far right"},
        {"ends in the row before", 1599999990.0, 1500000, 4, 10, TOO_EARLY, "error", "spectrum too early"},
        {"reaches into the next row", 1600000008.0, 1500000, 8, 10, NEXT_TIME_ROW, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"Stage1Plane"});
        auto t = tile(160000000, 3);
        EXPECT_EQ(place(*t, c.start, c.low, c.rows, c.cols), c.code);
        if (c.message) {
            EXPECT_EQ(log.count(c.level, c.message), 1) << log.text();
            EXPECT_EQ(cv::countNonZero(t->mask), 0) << "nothing is placed";
        } else {
            EXPECT_EQ(t->mask.at<uint8_t>(95, 10), 255) << "rows up to the tile's end are placed";
        }
    }
}

TEST_F(Tile0Test, PlacementsAddUp) {
    auto t = tile(160000000, 3);
    place(*t, 1600000000.0, 1500000.0, 20, 260, 3.0f);
    place(*t, 1600000000.0, 1500000.0, 20, 260, 4.5f);
    EXPECT_EQ(t->mask.at<uint8_t>(50, 250), 255);
    EXPECT_FLOAT_EQ(t->power.at<float>(50, 250), 7.5f);
}

TEST_F(Tile0Test, BatchEndingInsideTheTileLeavesItsLastBinOut) {
    auto t = tile(160000000, 3);
    // 100 bins from 1.5 MHz end at 1.7 MHz, pixel column 200; the last bin (pixels 198-199) is not a source.
    EXPECT_EQ(place(*t, 1600000000.0, 1500000.0, 19, 100), PLACED);
    EXPECT_EQ(t->mask.at<uint8_t>(50, 190), 255);
    EXPECT_EQ(t->mask.at<uint8_t>(50, 199), 0);
    EXPECT_EQ(t->mask.at<uint8_t>(50, 300), 0);
    EXPECT_FLOAT_EQ(t->power.at<float>(50, 300), 0.0f);
}

TEST_F(Tile0Test, TileStartingInTheBatchsLastBinIsSkipped) {
    // The batch's last bin spans 1.499 to 1.501 MHz, so the tile (from 1.5 MHz) starts inside it; that bin is never
    // a source for a tile reaching beyond the batch.
    test::LogCapture log({"Stage1Plane"});
    auto t = tile(160000000, 3);
    EXPECT_EQ(place(*t, 1600000000.0, 1301000.0, 19, 100), PLACED);
    EXPECT_EQ(cv::countNonZero(t->mask), 0);
    EXPECT_EQ(place(*t, 1600000008.0, 1301000.0, 8, 100), NEXT_TIME_ROW) << "the time result still counts";
    EXPECT_EQ(log.count("error", ""), 0) << log.text();
}

} // namespace
} // namespace zelvane
