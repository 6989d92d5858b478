/*
 * Checks how IQPlane cuts batches of two-channel spectrum rows into tiles of 16 rows by 256 bins,
 * one set per channel and frequency index. The fixture gives each test a tile writer in a
 * temporary directory and one shared GuppiToSpectrum. `batch` rewrites that object so every sample
 * records its row and column, and `plane` builds a plane over channels 4 and 5. The tests cover
 * the return codes for batches in, across and outside the current time row, and the order of tiles
 * on save. They also check that placing beside the caller through a worker pool gives the same
 * tiles as placing at once.
 */
#include "zelvane/server/level_0/iq_plane.h"

#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/iq_tile_writer.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/tile0.h"

#include "level0_fixtures.h"

#include <gmock/gmock.h>

namespace zelvane {
namespace {

// Channels of 1024 bins of 1024 Hz; rows of 1/1024 s; tiles of 16 rows by 256 bins (4 tiles per channel).
constexpr int NFFT = 1024;
constexpr double BIN_HZ = 1024;
// 1024 bins of 1024 Hz give 1048576 Hz, exactly four GRID_HZ widths, so each channel has tiles 0
// to 3.
constexpr double CHANNEL_HZ = NFFT * BIN_HZ;
// 256 bins of 1024 Hz, so one tile column matches one bin with no resampling.
constexpr double GRID_HZ = 262144;
constexpr double ROW_SEC = 1.0 / 1024;
const PrecTime GRID_SEC(16 * ROW_SEC);
constexpr int64_t T0 = 1600000000;
constexpr double BAND_LOW = 1.0e9;

class IQPlaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        writer = std::make_shared<IQTileWriter>(dir.path().string(), 0, test::COLLECTION_ID);
        spectra = std::make_shared<GuppiToSpectrum>(2, 1, 1, 1, true, ROW_SEC, 0, 0, get_logger("Stage1"));
        spectra->header.unix_start_sec = T0;
        spectra->header.sample_rate = 1024; // one sample per row, so sample numbers count rows
    }

    // Two channels 4 and 5 over the whole band unless told otherwise.
    std::unique_ptr<IQPlane> plane(bool ascending, double active_low = BAND_LOW,
                                   double active_high = BAND_LOW + 2 * CHANNEL_HZ) {
        // Tiles are 16 rows by 256 bins, so GRID_SEC and GRID_HZ match one row and one bin per
        // tile pixel.
        auto p = std::make_unique<IQPlane>(writer, GRID_SEC, GRID_HZ, 16, 256, NFFT, ascending);
        p->set_active_channels(PrecTime(double(T0)), 4, 2, CHANNEL_HZ, BAND_LOW, active_low, active_high);
        p->set_front_end_setting(1);
        p->set_time_index(PrecTime(double(T0)));
        return p;
    }

    // A batch starting `start_rows` rows after T0; value (row, column of the batch) = (1000 x row + column, p).
    std::shared_ptr<GuppiToSpectrum> batch(int64_t start_rows, int rows) {
        spectra->header.start_sample = start_rows;
        for (int p = 0; p < 2; ++p) {
            // Two channels of NFFT bins sit side by side, so channel columns run 0 to 1023 and
            // 1024 to 2047 within the batch.
            spectra->iq_rows[p] = cv::Mat(rows, 2 * NFFT, CV_32FC2);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < 2 * NFFT; ++c)
                    spectra->iq_rows[p].at<cv::Vec2f>(r, c) = cv::Vec2f(float(1000 * r + c), float(p));
        }
        // All 255 marks every sample of the batch as present; tile masks stay 0 wherever no batch
        // sample landed.
        spectra->mask_rows = cv::Mat(rows, 2 * NFFT, CV_8U, cv::Scalar(255));
        return spectra;
    }

    static cv::Vec2f value(int row, int column, int p = 0) { return cv::Vec2f(float(1000 * row + column), float(p)); }

    // at() throws when the channel or tile index is absent, so asking for a tile the plane never
    // made fails the test.
    const IQTile &tile_of(const IQPlane &p, int64_t ci, int64_t fi) { return *p.current_tiles().at(ci).at(fi); }

    test::TempDir dir;
    std::shared_ptr<IQTileWriter> writer;
    std::shared_ptr<GuppiToSpectrum> spectra;
};

TEST_F(IQPlaneTest, SplitsTheBatchIntoChannelsInFrequencyOrder) {
    struct Case {
        bool ascending;
        int64_t channel_at_batch_start;
    };
    // Ascending order puts channel 4 in the batch's first 1024 columns; descending puts channel 5
    // there.
    for (const Case c : {Case{true, 4}, Case{false, 5}}) {
        SCOPED_TRACE(c.ascending ? "ascending" : "descending");
        auto p = plane(c.ascending);
        EXPECT_EQ(p->addSpectrum(batch(0, 8), 8), PLACED);
        const int64_t other = c.channel_at_batch_start == 4 ? 5 : 4;
        const IQTile &first = tile_of(*p, c.channel_at_batch_start, 0);
        EXPECT_DOUBLE_EQ(first.baseFreq, BAND_LOW) << "the batch's first channel has the band's lower edge";
        EXPECT_EQ(first.planes[1].at<cv::Vec2f>(3, 10), value(3, 10, 1));
        const IQTile &second = tile_of(*p, other, 1);
        EXPECT_DOUBLE_EQ(second.baseFreq, BAND_LOW + CHANNEL_HZ);
        // Tile 1 of the second channel starts at batch column 1024 + 256, so its column 10 holds
        // batch column 1290.
        EXPECT_EQ(second.planes[0].at<cv::Vec2f>(3, 10), value(3, NFFT + 256 + 10));
        EXPECT_EQ(second.fes, 1);
        EXPECT_EQ(second.ci, other);
        // The full active range covers all four GRID_HZ widths of channel 4.
        EXPECT_EQ(p->current_tiles().at(4).size(), 4u);
    }
}

TEST_F(IQPlaneTest, BatchAcrossRowsIsSavedAndPlacedAgain) {
    // Half a grid width from BAND_LOW overlaps only tile 0 of channel 4.
    auto p = plane(true, BAND_LOW, BAND_LOW + GRID_HZ / 2); // one tile of channel 4 only
    // Starts 8 rows before the end of row 0.
    EXPECT_EQ(p->addSpectrum(batch(8, 16), 16), NEXT_TIME_ROW);
    // Batch rows 0 to 7 cover absolute rows 8 to 15, the second half of time row 0, so batch row 7
    // lands in tile row 15.
    EXPECT_EQ(tile_of(*p, 4, 0).planes[0].at<cv::Vec2f>(15, 3), value(7, 3));
    p->save_tiles();
    p->recycle_tiles();
    // Saving, recycling and advancing come before the same batch is placed again, now into time
    // row 1.
    p->advance_time_index();
    EXPECT_EQ(p->addSpectrum(batch(8, 16), 16), PLACED);
    const IQTile &next = tile_of(*p, 4, 0);
    EXPECT_EQ(next.ti, 1);
    // Batch row 8 is absolute row 16, the first row of time row 1, so the row shift is -8.
    EXPECT_DOUBLE_EQ(next.affine.at<double>(1, 2), -8.0);
    EXPECT_EQ(next.planes[0].at<cv::Vec2f>(0, 3), value(8, 3));
    // Only batch rows 8 to 15 fall in time row 1; they fill tile rows 0 to 7, so row 8 stays
    // uncovered.
    EXPECT_EQ(next.mask.at<uint8_t>(8, 3), 0);
    EXPECT_EQ(p->current_tiles().at(5).size(), 0u) << "channel 5 lies outside the active range";
}

TEST_F(IQPlaneTest, ReportsBatchesOutsideTheTimeRow) {
    struct Case {
        const char *name;
        int64_t start_rows;
        int code;
        const char *level, *message;
    };
    // Time row 0 spans rows 0 to 15. Start 16 begins exactly on row 1, while start 20 begins 4
    // rows into it. Start -40 with 8 rows ends at row -32, before row 0.
    const Case cases[] = {
        {"starts on the next row", 16, NEXT_TIME_ROW, "debug",
         "Spectrum belongs in next time grid position. Return early"},
        {"a quarter row later", 20, TOO_LATE, "error", "Spectrum too late"},
        {"ends before the row", -40, TOO_EARLY, "error", "Spectrum too early"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"IQPlane"});
        auto p = plane(true);
        EXPECT_EQ(p->addSpectrum(batch(c.start_rows, 8), 8), c.code);
        EXPECT_EQ(log.count(c.level, c.message), 1) << log.text();
        EXPECT_FALSE(p->has_data());
    }
}

TEST_F(IQPlaneTest, ChannelsCannotChangeWithUnsavedTiles) {
    auto p = plane(true);
    EXPECT_EQ(p->addSpectrum(batch(0, 8), 8), PLACED);
    try {
        // Channel 0 alone, one channel wide; refused while placed tiles remain unsaved.
        p->set_active_channels(PrecTime(double(T0)), 0, 1, CHANNEL_HZ, BAND_LOW, BAND_LOW, BAND_LOW + CHANNEL_HZ);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot change active channels with unsaved data");
    }
    EXPECT_EQ(p->current_tiles().size(), 2u) << "nothing changed";
    p->save_tiles();
    p->set_active_channels(PrecTime(double(T0)), 0, 1, CHANNEL_HZ, BAND_LOW, BAND_LOW, BAND_LOW + CHANNEL_HZ);
    EXPECT_EQ(p->current_tiles().size(), 1u);
    // The eight tiles of the earlier layout, two channels of four, are counted as spares.
    EXPECT_EQ(p->spare_tile_count(), 8u);
}

TEST_F(IQPlaneTest, TilesKeepTheirFrontEndSetting) {
    auto p = plane(true, BAND_LOW, BAND_LOW + GRID_HZ);
    // Rows 0 to 3 go in while the front-end setting is 1; the second batch, rows 4 to 7, comes
    // after it changes to 2.
    p->addSpectrum(batch(0, 4), 4);
    p->set_front_end_setting(2);
    p->addSpectrum(batch(4, 4), 4);
    EXPECT_EQ(tile_of(*p, 4, 0).fes, 1);
    // Tile row 5 is absolute row 5, which is row 1 of the second batch.
    EXPECT_EQ(tile_of(*p, 4, 0).planes[0].at<cv::Vec2f>(5, 0), value(1, 0)) << "the second batch went in";
}

TEST_F(IQPlaneTest, SpanBeyondTheChannelStopsAtTheLargestIndex) {
    test::LogCapture log({"IQPlane"});
    auto p = plane(true);
    // The extra argument asks for a span of two channels, wider than the channel's four grid
    // widths.
    EXPECT_EQ(p->addSpectrum(batch(0, 8), 8, 2 * CHANNEL_HZ), PLACED);
    // The channel is exactly 4 grid widths: tile 4 starts at its upper edge and receives nothing.
    ASSERT_EQ(p->current_tiles().at(4).size(), 5u);
    EXPECT_EQ(cv::countNonZero(tile_of(*p, 4, 4).mask), 0);
    // Logged once for each of the two channels in the batch.
    EXPECT_EQ(log.count("debug", "freqInd 5 > maxFreqInd 4"), 2) << log.text();
    EXPECT_EQ(log.count("trace", "spectrum barely overlaps tile left, no need to add"), 2);
}

TEST_F(IQPlaneTest, SavesChannelByChannel) {
    // Descending: channel 5 holds the band's lower half. The active range touches its tile 2, covers its tile 3 and
    // reaches into tile 0 of channel 4.
    auto p = plane(false, BAND_LOW + 3 * GRID_HZ, BAND_LOW + 5 * GRID_HZ - 1);
    p->addSpectrum(batch(0, 8), 8);
    p->save_tiles();
    EXPECT_FALSE(p->has_data());
    const auto index = test::read_index<IQMetadatum>(writer->meta_path());
    // Records come in ascending channel order, then ascending tile order, not in the batch's
    // descending order.
    const std::vector<std::pair<int64_t, int64_t>> expected{{4, 0}, {5, 2}, {5, 3}};
    std::vector<std::pair<int64_t, int64_t>> written;
    for (const auto &record : index) {
        written.emplace_back(record->ci, record->fi);
        EXPECT_EQ(record->fes, 1);
    }
    EXPECT_EQ(written, expected);
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

TEST_F(IQPlaneTest, BatchesPlacedBesideTheCallerGiveTheTilesOfPlacingThemAtOnce) {
    // Rows 0-5 and 6-11 end inside time row 0 and are placed beside the caller, which overwrites the batch's rows at
    // once as the next spectra would; rows 12-19 reach into row 1 and are placed at once.
    const auto pool = std::make_shared<OrderedParallelRunner>(3);
    auto beside = plane(true);
    beside->set_workers(pool);
    beside->set_fill_beside(true);
    auto at_once = plane(true);
    at_once->set_workers(pool);
    const std::pair<int64_t, int> batches[] = {{0, 6}, {6, 6}, {12, 8}};
    for (const auto &[start, rows] : batches) {
        SCOPED_TRACE(start);
        // 12 + 8 = 20 rows passes the 16-row time row, so only the last batch reports the next
        // row.
        const int expected = start + rows > 16 ? NEXT_TIME_ROW : PLACED;
        EXPECT_EQ(beside->addSpectrum(batch(start, rows), static_cast<uint64_t>(rows)), expected);
        // Overwrites the shared rows and mask right after `beside` returns. The equality checks
        // below therefore require that `beside`'s tiles are unaffected by this overwrite.
        for (auto &rows_of_pol : spectra->iq_rows)
            rows_of_pol.setTo(cv::Scalar(-1, -1));
        spectra->mask_rows.setTo(0);
        EXPECT_EQ(at_once->addSpectrum(batch(start, rows), static_cast<uint64_t>(rows)), expected);
    }
    // Waits for placement beside the caller to end before the tiles are compared.
    beside->finish_filling();
    for (const int64_t ci : {4, 5})
        for (int64_t fi = 0; fi < 4; ++fi) {
            const IQTile &a = tile_of(*beside, ci, fi);
            const IQTile &b = tile_of(*at_once, ci, fi);
            EXPECT_TRUE(test::same_mat(a.mask, b.mask)) << ci << "/" << fi;
            for (size_t p = 0; p < 2; ++p)
                EXPECT_TRUE(test::same_mat(a.planes[p], b.planes[p])) << ci << "/" << fi << "/" << p;
        }
    // Confirms that real data, not the -1 overwrite, reached tile 1 of channel 5.
    EXPECT_EQ(tile_of(*beside, 5, 1).planes[0].at<cv::Vec2f>(3, 10), value(3, NFFT + 256 + 10));
}

TEST_F(IQPlaneTest, AFailureWhilePlacingBesideTheCallerIsThrownByTheNextCall) {
    const auto pool = std::make_shared<OrderedParallelRunner>(3);
    // Rows of 1/1000 s on a grid of 1/1024 s rows: the tiles refuse the time scale, after addSpectrum returned.
    spectra->row_seconds = 1.0 / 1000;
    auto p = plane(true);
    p->set_workers(pool);
    p->set_fill_beside(true);
    // The refusal happens during placement beside the caller, so this call still returns PLACED.
    EXPECT_EQ(p->addSpectrum(batch(0, 4), 4), PLACED);
    try {
        // The first call after the failed placement rethrows that placement's error.
        p->save_tiles();
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("Time scale is not near 1"));
    }
}

} // namespace
} // namespace zelvane
