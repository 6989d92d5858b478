/*
 * Drives a Plane, which places batches of spectrum rows into level-0 tiles of one time row, keyed
 * by frequency index, and writes them through a Tile0Writer when saved. The fixture builds a Plane
 * of 10 s by 500 kHz tiles at time index T0 / 10. It also builds one GuppiToSpectrum that `batch`
 * rewrites for every call, so each batch replaces the one before. A row is handled in the order
 * set_time_index, addSpectrum calls, save_tiles, recycle_tiles. The tests read results back from
 * the current tiles' masks and images, the power range and the index file.
 */
#include "zelvane/server/level_0/plane.h"

#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"

#include "level0_fixtures.h"

#include <limits>

namespace zelvane {
namespace {

// Tiles of 10 s by 500 kHz, 20 rows by 50 columns; batches of 10 kHz bins and 0.5 s rows.
const PrecTime GRID_SEC(10.0);
// A frequency index is Hz divided by this: 1 MHz falls in tile 2, 3.4 MHz in tile 6.
constexpr double GRID_HZ = 500000;
// 50 columns of a 500 kHz tile make 10 kHz pixels, one per batch bin.
constexpr double BIN_HZ = 10000;
// 20 rows of a 10 s tile make 0.5 s pixels, one per batch row: a batch at 8 s starts on pixel row
// 16.
constexpr double ROW_SEC = 0.5;
constexpr int64_t T0 = 1600000000; // start of time row 160000000

class PlaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        writer = std::make_shared<Tile0Writer>(dir.path().string(), 0, test::COLLECTION_ID);
        plane = std::make_unique<Plane>(writer, GRID_SEC, GRID_HZ, 20, 50);
        plane->set_time_index(T0 / 10);
        spectra = std::make_shared<GuppiToSpectrum>(2, 1, 1, 1, true, ROW_SEC, 0, 0, get_logger("Stage1"));
        // With 1000 samples a second, `batch` can give its start in seconds as start_sample =
        // seconds * 1000.
        spectra->header.sample_rate = 1000;
    }

    // A batch of `rows` rows and `cols` bins of `db` starting `seconds` after T0 at `low` Hz.
    std::shared_ptr<GuppiToSpectrum> batch(double seconds, double low, int rows, int cols, float db = -3.0f) {
        spectra->header.unix_start_sec = T0;
        // 1.5 s becomes start sample 1500, that is, T0 + 1.5 s.
        spectra->header.start_sample = static_cast<int64_t>(seconds * 1000);
        spectra->sampleShift = 0;
        spectra->spec_rows = cv::Mat(rows, cols, CV_32F, cv::Scalar(db));
        // Every bin is marked 255, so placed pixels read 255 in a tile mask and untouched pixels
        // read 0.
        spectra->mask_rows = cv::Mat(rows, cols, CV_8U, cv::Scalar(255));
        spectra->low_freq_hz = low;
        // 240 bins from 1 MHz span 1.0 to 3.4 MHz.
        spectra->bandwidth_hz = cols * BIN_HZ;
        return spectra;
    }

    // The comparisons with ascending lists need the current tiles to iterate in frequency order.
    std::vector<int64_t> tile_keys() const {
        std::vector<int64_t> keys;
        for (const auto &[fi, tile] : plane->current_tiles())
            keys.push_back(fi);
        return keys;
    }

    test::TempDir dir;
    std::shared_ptr<Tile0Writer> writer;
    std::unique_ptr<Plane> plane;
    std::shared_ptr<GuppiToSpectrum> spectra;
};

// The active window limits which tiles a batch creates. A count of 0 leaves every tile open, and a
// window past the batch creates none.
TEST_F(PlaneTest, FillsTheWindowsTilesOnly) {
    struct Case {
        int64_t first;
        uint64_t count;
        std::vector<int64_t> keys;
    };
    // The batch spans 1.0 to 3.4 MHz: tiles 2 to 6.
    const Case cases[] = {{0, 0, {2, 3, 4, 5, 6}}, {3, 2, {3, 4}}, {6, 5, {6}}, {8, 2, {}}};
    for (const Case &c : cases) {
        // Empties the current tiles, so each case starts from none.
        plane->recycle_tiles();
        plane->set_active_tiles(c.first, c.count);
        EXPECT_EQ(plane->addSpectrum(batch(1, 1000000, 4, 240), 4), PLACED);
        EXPECT_EQ(tile_keys(), c.keys) << "window " << c.first << "+" << c.count;
        EXPECT_EQ(plane->has_data(), !c.keys.empty());
    }
}

// Batches starting at the next row's boundary, halfway into it, or ending before this row are
// reported and create no tile.
TEST_F(PlaneTest, ReportsBatchesOutsideTheTimeRow) {
    struct Case {
        const char *name;
        double seconds;
        int rows;
        int code;
        const char *level, *message;
    };
    const Case cases[] = {
        {"starts on the next row's boundary", 10, 4, NEXT_TIME_ROW, "debug",
         "Spectrum belongs in next time grid position. Return early"},
        {"starts half a row later", 15, 4, TOO_LATE, "error", "Spectrum too late"},
        {"ends before the row", -12, 4, TOO_EARLY, "error", "Spectrum too early"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"Stage1Plane"});
        EXPECT_EQ(plane->addSpectrum(batch(c.seconds, 1000000, c.rows, 20), c.rows), c.code);
        EXPECT_EQ(log.count(c.level, c.message), 1) << log.text();
        EXPECT_TRUE(plane->current_tiles().empty());
        EXPECT_FALSE(plane->has_data());
    }
}

// Eight rows from 8 s cover 8 to 12 s. The part up to 10 s lands on pixel rows 16 to 19, and the
// code still reports the next row.
TEST_F(PlaneTest, BatchReachingIntoTheNextRowIsPlacedAndReported) {
    EXPECT_EQ(plane->addSpectrum(batch(8, 1000000, 8, 20), 8), NEXT_TIME_ROW);
    ASSERT_EQ(tile_keys(), std::vector<int64_t>{2});
    const auto &tile = plane->current_tiles().at(2);
    EXPECT_EQ(tile->mask.at<uint8_t>(17, 5), 255) << "rows before the tile's end are placed";
    // Pixel row 10 is 5 s, outside the batch.
    EXPECT_EQ(tile->mask.at<uint8_t>(10, 5), 0);
}

// The row count limits placement: two rows cover pixel rows 0 and 1, and asking for more rows than
// the batch has throws.
TEST_F(PlaneTest, UsesOnlyTheRowsItIsGiven) {
    // Ten rows in the batch, of which only the first two (1 s) are placed.
    EXPECT_EQ(plane->addSpectrum(batch(0, 1000000, 10, 20), 2), PLACED);
    const auto &tile = plane->current_tiles().at(2);
    EXPECT_EQ(tile->mask.at<uint8_t>(1, 5), 255);
    EXPECT_EQ(tile->mask.at<uint8_t>(6, 5), 0);
    EXPECT_THROW(plane->addSpectrum(batch(0, 1000000, 10, 20), 11), std::runtime_error);
}

// Saving keeps the tiles current but clears has_data. Recycling moves them to the spare queue, and
// the next row takes spares from its front, restamped and cleared.
TEST_F(PlaneTest, SavedTilesAreReusedClearedForTheNextRow) {
    plane->addSpectrum(batch(0, 1000000, 4, 100), 4); // tiles 2 and 3
    plane->save_tiles();
    EXPECT_FALSE(plane->has_data());
    const auto first_tile = plane->current_tiles().at(2).get();
    plane->recycle_tiles();
    EXPECT_TRUE(plane->current_tiles().empty());
    EXPECT_EQ(plane->spare_tile_count(), 2u);

    plane->set_time_index(T0 / 10 + 1);
    plane->addSpectrum(batch(10, 2000000, 4, 20), 4); // tile 4 only
    ASSERT_EQ(tile_keys(), std::vector<int64_t>{4});
    const auto &reused = plane->current_tiles().at(4);
    EXPECT_EQ(reused.get(), first_tile) << "the front of the spare queue comes first";
    EXPECT_EQ(reused->ti, T0 / 10 + 1);
    // Tile 2 of the first row had column 45 (1.45 MHz) set. As tile 4 it covers only columns 0 to
    // 19.
    EXPECT_EQ(reused->mask.at<uint8_t>(2, 45), 0) << "nothing of the previous row is left";
    EXPECT_EQ(plane->spare_tile_count(), 1u);
}

// The power range starts inverted, with max above lowest, so the first saved tile sets both ends.
// Later tiles only widen it.
TEST_F(PlaneTest, SavesRowsInOrderAndWidensThePowerRange) {
    EXPECT_EQ(plane->get_power_range(),
              std::make_pair(std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()));
    plane->save_tiles(); // nothing to save
    EXPECT_EQ(plane->get_power_range().first, std::numeric_limits<double>::max());

    plane->addSpectrum(batch(0, 1000000, 4, 100, -7.0f), 4); // tiles 2 and 3, all below 0 dB
    plane->save_tiles();
    EXPECT_EQ(plane->get_power_range(), std::make_pair(-7.0, -7.0));

    plane->recycle_tiles();
    plane->set_time_index(T0 / 10 + 1);
    // A sliver half a pixel off the pixel grid covers no pixel fully, so the tile reports 0 and 0.
    plane->addSpectrum(batch(10, 2005000, 1, 2, -1.0f), 1);
    plane->save_tiles();
    EXPECT_EQ(plane->get_power_range(), std::make_pair(-7.0, 0.0));

    // Index records come in save order: two tiles of the first row, then one of the second.
    const auto index = test::read_index<ZelMetadatum>(writer->meta_path());
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[0]->ti, T0 / 10);
    EXPECT_EQ(index[0]->fi, 2);
    EXPECT_EQ(index[1]->fi, 3);
    EXPECT_EQ(index[2]->ti, T0 / 10 + 1);
    EXPECT_EQ(index[2]->fi, 4);
}

TEST_F(PlaneTest, TileStartingInTheBatchsLastBinDoesNotEndTheStage) {
    // 50 bins from 1.005 MHz end at 1.505 MHz: tile 3 (from 1.5 MHz) starts inside the last bin.
    test::LogCapture log({"Stage1Plane"});
    EXPECT_EQ(plane->addSpectrum(batch(0, 1005000, 4, 50), 4), PLACED);
    EXPECT_EQ(tile_keys(), std::vector<int64_t>{2});
    EXPECT_EQ(log.count("error", ""), 0) << log.text();
}

// Fills beside the caller must give the same codes and tile images as fills in place. The caller
// overwrites its batch with -99 right after each call, which would show up in any tile still
// reading the batch. The second batch starts at 900 kHz, so it reaches into tile 1 as well.
TEST_F(PlaneTest, AFillBesideTheCallerGivesTheTilesOfAFillInPlace) {
    struct Batch {
        double seconds;
        double low;
        int rows;
        float db;
    };
    // Inside the row (filled beside the caller), then one reaching into the next row (filled in place).
    const Batch batches[] = {{1, 1000000, 4, -3}, {3, 1200000, 6, 7}, {6, 900000, 2, 1}, {9, 1000000, 4, 5}};
    // Each run builds its own Plane on three workers. Images are cloned because `target` is gone
    // once the lambda returns.
    const auto run = [&](bool beside) {
        Plane target(writer, GRID_SEC, GRID_HZ, 20, 50);
        target.set_time_index(T0 / 10);
        target.set_workers(std::make_shared<OrderedParallelRunner>(3));
        target.set_fill_beside(beside);
        std::vector<int> codes;
        for (const Batch &b : batches) {
            codes.push_back(target.addSpectrum(batch(b.seconds, b.low, b.rows, 240, b.db), b.rows));
            // The caller makes its next rows at once: the tiles must not take them.
            spectra->spec_rows.setTo(-99.0f);
        }
        std::map<int64_t, std::pair<cv::Mat, cv::Mat>> images;
        for (const auto &[fi, tile] : target.current_tiles())
            images[fi] = {tile->power.clone(), tile->mask.clone()};
        return std::make_pair(codes, images);
    };
    const auto [codes, images] = run(false);
    const auto [beside_codes, beside_images] = run(true);
    EXPECT_EQ(beside_codes, codes);
    // The last batch, four rows from 9 s, reaches past 10 s.
    EXPECT_EQ(codes.back(), NEXT_TIME_ROW);
    ASSERT_EQ(beside_images.size(), images.size());
    for (const auto &[fi, planes] : images) {
        EXPECT_TRUE(test::same_mat(beside_images.at(fi).first, planes.first)) << fi;
        EXPECT_TRUE(test::same_mat(beside_images.at(fi).second, planes.second)) << fi;
    }
}

// A zero time or frequency grid throws, and the frequency message carries the rejected value.
TEST_F(PlaneTest, ConstructionRefusesBadGrids) {
    EXPECT_THROW(Plane(writer, PrecTime(0.0), 1, 4, 4), std::runtime_error);
    try {
        Plane(writer, PrecTime(1.0), 0, 4, 4);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "gridF <= 0! 0");
    }
}

} // namespace
} // namespace zelvane
