/*
 * Checks how a single IQTile takes a batch of spectrum rows onto its grid of 16 rows by 256
 * columns and two planes. `setRegion` fixes the tile's time row and frequency index, which set its
 * start time and frequency bounds. `place` then hands over a batch whose samples record their row,
 * column and plane, so each test can read back where every sample landed. The tests cover exact
 * copying, batches across a row boundary, rounding of off-grid start times, the channel's top
 * column, return codes with their log lines, and refusals of any batch that would need resampling
 * or a fractional shift.
 */
#include "zelvane/server/level_0/iq_tile.h"

#include "zelvane/server/level_0/tile0.h"

#include "level0_fixtures.h"

#include <opencv2/core.hpp>

namespace zelvane {
namespace {

// 1024 Hz bins and rows of 1/1024 s; tiles of 16 rows by 256 columns are 16/1024 s by 262144 Hz.
constexpr double BIN_HZ = 1024;
constexpr double ROW_SEC = 1.0 / 1024;
// 256 columns of 1024 Hz, so one column per bin.
constexpr double GRID_HZ = 262144;
const PrecTime GRID_SEC(16 * ROW_SEC);
const PrecTime BASE(1600000000.0);
constexpr double CHANNEL_LOW = 1.0e9;

class IQTileTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    std::shared_ptr<IQTile> tile(int64_t ti, int64_t fi, double grid_hz = GRID_HZ) {
        // Time and frequency size of one tile, then 16 rows, 256 columns and 2 planes.
        auto t = std::make_shared<IQTile>(GRID_SEC, grid_hz, 16, 256, 2, get_logger("IQPlane"));
        // Time row ti, frequency index fi, front-end setting 3 and channel 7, with BASE and
        // CHANNEL_LOW as origin.
        t->setRegion(ti, fi, 3, 7, BASE, CHANNEL_LOW);
        return t;
    }

    // Rows whose value tells where it came from: re = 1000 x row + column, im = -(column + 1), times (p + 1).
    void make_batch(int rows, int cols) {
        planes.resize(2);
        for (int p = 0; p < 2; ++p) {
            planes[p] = cv::Mat(rows, cols, CV_32FC2);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    planes[p].at<cv::Vec2f>(r, c) =
                        cv::Vec2f(float((1000 * r + c) * (p + 1)), float(-(c + 1) * (p + 1)));
        }
        coverage = cv::Mat(rows, cols, CV_8U, cv::Scalar(255));
    }

    // Places the batch with row 0 at `start_rows` rows after the base time.
    int place(IQTile &t, double start_rows) {
        // The batch lasts its row count in ROW_SEC and spans its column count in 1024 Hz bins from
        // CHANNEL_LOW.
        return t.addSpectrum(planes, coverage, scratch_planes, scratch_mask, BASE + start_rows * ROW_SEC, CHANNEL_LOW,
                             planes[0].rows * ROW_SEC, planes[0].cols * BIN_HZ);
    }

    static cv::Vec2f value(int row, int col, int p = 0) {
        return cv::Vec2f(float((1000 * row + col) * (p + 1)), float(-(col + 1) * (p + 1)));
    }

    std::vector<cv::Mat> planes, scratch_planes;
    cv::Mat coverage, scratch_mask;
};

TEST_F(IQTileTest, SetRegionGivesOriginBoundsAndClears) {
    auto t = tile(2, 1);
    EXPECT_EQ(t->fes, 3);
    EXPECT_EQ(t->ci, 7);
    // Time row 2 starts 2 × 16 = 32 rows after BASE.
    EXPECT_EQ(t->startTime, BASE + 32 * ROW_SEC);
    EXPECT_EQ(t->endTime, BASE + 48 * ROW_SEC);
    EXPECT_DOUBLE_EQ(t->lowFreq, CHANNEL_LOW + GRID_HZ);
    EXPECT_DOUBLE_EQ(t->highFreq, CHANNEL_LOW + 2 * GRID_HZ);
}

TEST_F(IQTileTest, CopiesBinsAndRowsExactly) {
    // 16 rows from row 0 would end on row 16, where time row 1 begins.
    make_batch(15, 1024); // ends inside the row: 16 rows would reach its end and report the next row
    auto t = tile(0, 1);
    EXPECT_EQ(place(*t, 0), PLACED);
    // Unit scales and zero shifts: rows and bins map one to one.
    const cv::Mat expected = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
    EXPECT_TRUE(test::same_mat(t->affine, expected)) << t->affine;
    for (int p = 0; p < 2; ++p) {
        // Tile 1 starts one grid width, 256 bins, above the channel's lower edge, so tile column 0
        // holds batch column 256.
        EXPECT_EQ(t->planes[p].at<cv::Vec2f>(0, 0), value(0, 256, p));
        EXPECT_EQ(t->planes[p].at<cv::Vec2f>(9, 100), value(9, 356, p));
        EXPECT_EQ(t->planes[p].at<cv::Vec2f>(14, 255), value(14, 511, p));
    }
    EXPECT_EQ(t->mask.at<uint8_t>(14, 255), 255);
}

TEST_F(IQTileTest, BatchAcrossARowBoundaryFillsBothRows) {
    make_batch(16, 1024);
    auto first = tile(4, 0);
    // Starts 8 rows before the end of row 4 (which spans rows 64 to 80 after the base).
    EXPECT_EQ(place(*first, 72), NEXT_TIME_ROW);
    EXPECT_EQ(first->planes[0].at<cv::Vec2f>(8, 5), value(0, 5));
    EXPECT_EQ(first->planes[0].at<cv::Vec2f>(14, 5), value(6, 5));
    // Tile rows 0 to 7 precede the batch and stay uncovered.
    EXPECT_EQ(first->mask.at<uint8_t>(4, 5), 0);

    auto second = tile(5, 0);
    EXPECT_EQ(place(*second, 72), PLACED);
    // Batch row 8 is absolute row 80, the first row of time row 5.
    EXPECT_DOUBLE_EQ(second->affine.at<double>(1, 2), -8.0);
    EXPECT_EQ(second->planes[0].at<cv::Vec2f>(0, 5), value(8, 5));
    EXPECT_EQ(second->planes[0].at<cv::Vec2f>(6, 5), value(14, 5));
    // Batch rows 8 to 15 fill tile rows 0 to 7, leaving row 12 uncovered.
    EXPECT_EQ(second->mask.at<uint8_t>(12, 5), 0);
}

TEST_F(IQTileTest, BatchBetweenTwoGridRowsGoesToTheNearest) {
    // After a time gap that is no whole number of steps the rows start between grid rows.
    struct Case {
        const char *name;
        double start_rows;
        int first_row;
    };
    // 2.25 rounds down to row 2; 2.5 and 2.75 round up to row 3.
    const Case cases[] = {
        {"a quarter row late", 2.25, 2},
        {"half a row late", 2.5, 3},
        {"three quarters of a row late", 2.75, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_batch(8, 1024);
        auto t = tile(0, 1);
        EXPECT_EQ(place(*t, c.start_rows), PLACED);
        EXPECT_EQ(t->mask.at<uint8_t>(c.first_row - 1, 0), 0);
        EXPECT_EQ(t->planes[0].at<cv::Vec2f>(c.first_row, 0), value(0, 256));
        EXPECT_EQ(t->planes[0].at<cv::Vec2f>(c.first_row + 7, 5), value(7, 261));
        EXPECT_EQ(t->mask.at<uint8_t>(c.first_row + 7, 5), 255);
        EXPECT_EQ(t->mask.at<uint8_t>(c.first_row + 8, 5), 0);
    }
}

TEST_F(IQTileTest, TileBeyondTheChannelsTopTakesColumnsUpToTheLastButOne) {
    struct Case {
        const char *name;
        int bins;
        int64_t fi;
        int filled; // tile columns that receive channel columns
    };
    // 640 bins give fi 2 batch columns 512 to 639, 128 columns, but only 127 are placed. 512 bins
    // give fi 1 columns 256 to 511, where 255 are placed.
    const Case cases[] = {
        {"channel of 2.5 grid widths", 640, 2, 127},
        {"right edge on the channel's upper edge", 512, 1, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_batch(15, c.bins);
        auto t = tile(0, c.fi);
        EXPECT_EQ(place(*t, 0), PLACED);
        EXPECT_EQ(t->planes[0].at<cv::Vec2f>(3, c.filled - 1), value(3, 256 * int(c.fi) + c.filled - 1));
        EXPECT_EQ(t->mask.at<uint8_t>(3, c.filled - 1), 255);
        EXPECT_EQ(t->mask.at<uint8_t>(3, c.filled), 0) << "the channel's last column is not placed";
        EXPECT_EQ(t->planes[0].at<cv::Vec2f>(3, c.filled), cv::Vec2f(0, 0));
    }
}

TEST_F(IQTileTest, ReportsOrSkipsBatchesOutOfPlace) {
    struct Case {
        const char *name;
        int64_t ti, fi;
        double start_rows;
        int bins;
        int code;
        const char *level, *message;
    };
    // Time row 0 ends at row 16, so start 16 is late. Tile 5 begins at 5 grid widths, above the
    // 4-width channel. Time row 3 starts at row 48, but the batch covers rows 16 to 31. Tile 4
    // starts on the channel's upper edge.
    const Case cases[] = {
        {"starts in the next row", 0, 0, 16, 1024, TOO_LATE, "error", "spectrum too late"},
        {"below the tile", 0, 5, 0, 1024, TOO_FAR_LEFT, "warning", "spectrum too far left"},
        {"ends in the row before", 3, 0, 16, 16, TOO_EARLY, "error", "spectrum too early"},
        {"tile starts at the channel's upper edge", 0, 4, 0, 1024, PLACED, "trace",
         "spectrum barely overlaps tile left, no need to add"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"IQPlane"});
        make_batch(16, c.bins);
        auto t = tile(c.ti, c.fi);
        EXPECT_EQ(place(*t, c.start_rows), c.code);
        EXPECT_EQ(log.count(c.level, c.message), 1) << log.text();
        // None of these cases adds anything to the tile.
        EXPECT_EQ(cv::countNonZero(t->mask), 0);
    }
    // A channel wholly below the tile's frequencies.
    test::LogCapture log({"IQPlane"});
    make_batch(16, 16);
    auto t = tile(0, 0);
    // The channel starts two grid widths up, above tile 0's upper edge.
    EXPECT_EQ(t->addSpectrum(planes, coverage, scratch_planes, scratch_mask, BASE, CHANNEL_LOW + 2 * GRID_HZ,
                             16 * ROW_SEC, 16 * BIN_HZ),
              TOO_FAR_RIGHT);
    EXPECT_EQ(log.count("warning", "spectrum too far right"), 1);
}

TEST_F(IQTileTest, RefusesBatchesThatWouldNeedResampling) {
    struct Case {
        const char *name;
        double grid_hz;
        double start_rows;
        double row_sec;
        const char *message_start;
    };
    // 256000 Hz over 256 columns is 1000 Hz per column, against 1024 Hz bins, a scale of 1.024.
    // Rows of 1.5 ROW_SEC give a time scale of 1.5.
    const Case cases[] = {
        {"tiles of 256000 Hz", 256000, 0, ROW_SEC, "Frequency scale is not near 1: 1.024"},
        {"rows of 1.5 pixels", GRID_HZ, 0, 1.5 * ROW_SEC, "Time scale is not near 1: 1.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_batch(8, 1024);
        auto t = tile(0, 1, c.grid_hz);
        try {
            t->addSpectrum(planes, coverage, scratch_planes, scratch_mask, BASE + c.start_rows * ROW_SEC, CHANNEL_LOW,
                           8 * c.row_sec, 1024 * BIN_HZ);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // rfind at position 0 checks that the message starts with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
        // The mask stays empty, so the refusal comes before any sample is written.
        EXPECT_EQ(cv::countNonZero(t->mask), 0) << "nothing is added before the refusal";
    }
    // A channel whose lower edge is half a bin off the grid.
    make_batch(8, 1024);
    auto t = tile(0, 1);
    try {
        // 512 Hz is half of a 1024 Hz bin, a shift of 0.5 columns.
        t->addSpectrum(planes, coverage, scratch_planes, scratch_mask, BASE, CHANNEL_LOW + 512, 8 * ROW_SEC,
                       1024 * BIN_HZ);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Freq shift is not near integer: ", 0), 0u) << e.what();
    }
}

TEST_F(IQTileTest, ConstructionRefusesBadGrids) {
    // A time step of 0 is refused, just as a negative frequency step is below.
    EXPECT_THROW(IQTile(PrecTime(0.0), 1, 4, 4, 2, get_logger("IQPlane")), std::runtime_error);
    try {
        IQTile(PrecTime(1.0), -2, 4, 4, 2, get_logger("IQPlane"));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "gridF <= 0! -2");
    }
}

} // namespace
} // namespace zelvane
