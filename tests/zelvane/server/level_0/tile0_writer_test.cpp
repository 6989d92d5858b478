/*
 * Tests Tile0Writer from both ends. On the conversion side it checks the quantisation of dB power
 * to 8-bit pixels by to_8bit, and the free function rows_with_data. On the output side it checks
 * the flatbuffer record and 88-byte index record written for each tile, data-file rollover,
 * resuming from a checkpoint, and batched writing through writeTiles or begin_tiles/finish_tiles.
 * The fixture gives every test a fresh temporary folder, a factory for writers into it, and ramp
 * tiles whose extremes are known. Batched writes are judged against a second writer that writes
 * the same tiles one by one with writeTile into another folder; its files, ranges and index digest
 * must come out identical.
 */
#include "zelvane/server/level_0/tile0_writer.h"

#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile_records.h"
#include "zelvane/zls_tile_generated.h"

#include "level0_fixtures.h"

#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::COLLECTION_ID;

// Each TEST_F gets its own fixture object, so `dir` and every path built from it are fresh for
// each test. All writers made here share that one folder and collection.
class Tile0WriterTest : public ::testing::Test {
protected:
    // Runs before each test, ahead of any writer and of the get_logger call in ramp_tile.
    void SetUp() override { test::ensure_engine_loggers(); }

    // Every call opens another writer on the same folder and collection. The options default to
    // those of TileFileOptions, which the rollover tests replace with a 6000-byte limit.
    std::shared_ptr<Tile0Writer> writer(TileFileOptions options = {}) {
        return std::make_shared<Tile0Writer>(dir.path().string(), 0, COLLECTION_ID, std::move(options));
    }
    // Path of data file number n in the fixture's folder; the index file below has a single path.
    std::string zls(uint64_t n) const { return get_zls_path(dir.path().string(), COLLECTION_ID, n, true); }
    std::string zlm() const { return get_zlm_path(dir.path().string(), COLLECTION_ID, true); }

    // A tile whose pixels rise from `low` dB in the top left to `high` in the bottom right, fully covered.
    std::shared_ptr<Tile0> ramp_tile(int64_t ti, int64_t fi, float low, float high, int size = 16) {
        // The time and frequency keys are set by reset, after construction.
        auto tile = std::make_shared<Tile0>(get_logger("Stage1Plane"), 0, 0, PrecTime(10.0), 1000.0, size, size);
        tile->reset(ti, fi);
        // Each pixel lies r*size+c steps out of size*size-1 of the way from low to high. So (0,0)
        // is exactly low and the last pixel exactly high; for size 16, pixel (5,9) sits 89/255 of
        // the way.
        for (int r = 0; r < size; ++r)
            for (int c = 0; c < size; ++c)
                tile->power.at<float>(r, c) = low + (high - low) * static_cast<float>(r * size + c) / (size * size - 1);
        // Every pixel is fully covered, so the whole tile lies in the region whose extremes set
        // the quantisation.
        tile->mask.setTo(255);
        return tile;
    }

    // The tiles written one by one with writeTile into `other`, each tile's range appended to `ranges`.
    std::shared_ptr<Tile0Writer> write_one_by_one(const test::TempDir &other,
                                                  const std::vector<std::shared_ptr<Tile0>> &tiles,
                                                  std::vector<std::pair<double, double>> &ranges) {
        // Default options, so with the tile counts of these tests every record lands in data file
        // 0, the only data file expect_files_of compares.
        auto one_by_one = std::make_shared<Tile0Writer>(other.path().string(), 0, COLLECTION_ID);
        for (const auto &tile : tiles) {
            double min = 0, max = 0;
            // min and max come back through the references as the tile's quantised dB range.
            one_by_one->writeTile(tile, min, max);
            ranges.emplace_back(min, max);
        }
        return one_by_one;
    }

    // The writer's files and digest are byte for byte those `reference` wrote into `other`.
    void expect_files_of(const Tile0Writer &w, const Tile0Writer &reference, const test::TempDir &other) const {
        // Only data file 0 is compared, so callers keep to the default file-size limit.
        EXPECT_EQ(test::read_file_bytes(zls(0)),
                  test::read_file_bytes(get_zls_path(other.path().string(), COLLECTION_ID, 0, true)));
        EXPECT_EQ(test::read_file_bytes(zlm()),
                  test::read_file_bytes(get_zlm_path(other.path().string(), COLLECTION_ID, true)));
        EXPECT_EQ(w.meta_hash(), reference.meta_hash());
    }

    test::TempDir dir;
};

// Runs to_8bit on 2x2 dB matrices and checks the scale, offset, dB range, bytes and warning that
// each case yields.
TEST_F(Tile0WriterTest, QuantisesTheCoveredRange) {
    auto w = writer();
    struct Case {
        const char *name;
        std::vector<float> db;
        std::vector<uint8_t> mask;
        float scale, offset;
        double min, max;
        std::vector<uint8_t> pixels;
        const char *warning;
    };
    // The range comes only from fully covered pixels (mask 255): scale = 255/(max-min) and offset
    // = -min*scale. In the first case that gives 255/50 = 5.1 and offset 102, so 10 dB becomes 153
    // and 0 dB becomes 102. In the second case the pixels with mask 200 and 0 stay out of the
    // range, so -40 dB falls to -102 and clamps to 0, while 60 dB rises to 408 and clamps to 255.
    const Case cases[] = {
        {"-20..30 dB", {-20, 10, 30, 0}, {255, 255, 255, 255}, 5.1f, 102.f, -20, 30, {0, 153, 255, 102}, nullptr},
        {"uncovered pixels clamp",
         {-40, -20, 30, 60},
         {200, 255, 255, 0},
         5.1f,
         102.f,
         -20,
         30,
         {0, 0, 255, 255},
         nullptr},
        {"nothing fully covered",
         {1, 2, 3, 4},
         {254, 254, 0, 0},
         1.f,
         0.f,
         0,
         0,
         {128, 128, 128, 128},
         "mask all zeros"},
        {"flat",
         {7.5, 7.5, 99, 7.5},
         {255, 255, 0, 255},
         1.f,
         0.f,
         7.5,
         7.5,
         {128, 128, 128, 128},
         "minDB >= maxDB: 7.5 vs 7.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Captures only the Stage1Writer logger, anew for each case, so a counted warning belongs
        // to that case.
        test::LogCapture log({"Stage1Writer"});
        // reshape(1, 2) turns the four values into a 2x2 one-channel matrix in row-major order,
        // matching the pixels column.
        const cv::Mat db = cv::Mat(c.db, true).reshape(1, 2);
        const cv::Mat mask = cv::Mat(c.mask, true).reshape(1, 2);
        // Sentinels of -1, so an output left unwritten fails the checks.
        float scale = -1, offset = -1;
        double min = -1, max = -1;
        w->to_8bit(db, mask, scale, offset, min, max);
        EXPECT_FLOAT_EQ(scale, c.scale);
        EXPECT_FLOAT_EQ(offset, c.offset);
        EXPECT_DOUBLE_EQ(min, c.min);
        EXPECT_DOUBLE_EQ(max, c.max);
        // image_8bit holds the result of the latest to_8bit call.
        EXPECT_TRUE(test::same_mat(w->image_8bit(), cv::Mat(c.pixels, true).reshape(1, 2))) << w->image_8bit();
        // The third case has no pixel at 255, since 254 is not full coverage; in the fourth the
        // covered pixels are all 7.5, so min equals max. Both fall back to bytes of 128 with scale
        // 1 and offset 0 and log exactly one warning, while the first two cases log nothing.
        if (c.warning)
            EXPECT_EQ(log.count("warning", c.warning), 1) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

// rows_with_data gives the half-open range from the first row to one past the last row holding any
// nonzero power or nonzero mask. All data here is placed in column 2 of a 6x5 matrix.
TEST_F(Tile0WriterTest, FindsTheRowsHoldingData) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, float>> power; // (row, value) set in column 2
        std::vector<std::pair<int, uint8_t>> mask;
        int start, end;
    };
    // With no data the range is empty at the bottom, start = end = 6. -0.0 dB counts as data
    // though it equals zero, and a blank row between two data rows stays inside the range.
    const Case cases[] = {
        {"nothing", {}, {}, 6, 6},
        {"one row", {{3, 1.5f}}, {{3, 255}}, 3, 4},
        {"coverage without power", {}, {{0, 1}}, 0, 1},
        {"power without coverage", {{5, -2.0f}}, {}, 5, 6},
        {"negative zero counts", {{4, -0.0f}}, {}, 4, 5},
        {"an empty row inside stays in", {{1, 1.0f}, {4, 1.0f}}, {}, 1, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat db = cv::Mat::zeros(6, 5, CV_32F);
        cv::Mat mask = cv::Mat::zeros(6, 5, CV_8U);
        for (const auto &[r, v] : c.power)
            db.at<float>(r, 2) = v;
        for (const auto &[r, v] : c.mask)
            mask.at<uint8_t>(r, 2) = v;
        const cv::Range rows = rows_with_data(db, mask);
        EXPECT_EQ(rows.start, c.start);
        EXPECT_EQ(rows.end, c.end);
    }
}

// The quantisation over the rows holding data gives the bytes of the conversion of the whole tile, wherever the rows
// lie and whatever the rounding of the offset.
TEST_F(Tile0WriterTest, QuantisingASparseTileMatchesTheWholeTileConversion) {
    // Each case fills rows [first, last) of a 128x96 tile with random dB and leaves the other rows
    // at 0 dB and uncovered. It then compares to_8bit with the plain OpenCV conversion of the
    // whole tile computed below.
    auto w = writer();
    struct Case {
        const char *name;
        int first, last; // rows holding spectra
        float low, high;
    };
    const Case cases[] = {
        {"middle", 40, 57, -31.3f, 12.9f},        {"top", 0, 9, 2.0f, 3.0f},
        {"bottom", 100, 128, -80.0f, -79.5f},     {"all rows", 0, 128, -5.0f, 5.0f},
        {"one row", 64, 65, -1.0f, 250.f},        {"below zero only", 3, 20, -40.f, -39.f},
        {"zero half way", 10, 30, -0.5f, 254.5f},
    };
    // Fixed seed, so every run sees the same values.
    cv::RNG rng(11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat db = cv::Mat::zeros(128, 96, CV_32F);
        cv::Mat mask = cv::Mat::zeros(128, 96, CV_8U);
        rng.fill(db.rowRange(c.first, c.last), cv::RNG::UNIFORM, c.low, c.high);
        mask.rowRange(c.first, c.last).setTo(255);
        // Row first always gets mask 128, and row last-1 gets 40 when there are more than two
        // rows; neither is full coverage, so their values are quantised but do not set the range.
        // In "one row" (64..65) the only row has mask 128, which leaves no covered pixel and gives
        // the 128 fallback.
        mask.row(c.first).setTo(128); // the edge rows of a batch are covered in part
        if (c.last - c.first > 2)
            mask.row(c.last - 1).setTo(40);

        // Row first+1 is fully covered here, so low and high themselves enter the region and
        // become min and max. In "zero half way" this makes the scale 1 and the offset 0.5, so the
        // 0 dB rows outside the data land exactly between bytes 0 and 1, and the rounding of
        // convertTo decides them.
        if (c.last - c.first > 3) { // the exact ends of the range, so that zero dB may land half way between pixels
            db.at<float>(c.first + 1, 0) = c.low;
            db.at<float>(c.first + 1, 1) = c.high;
        }

        // The conversion of the whole tile.
        cv::Mat region;
        // THRESH_BINARY at 254 keeps only mask values above 254, that is 255, as the region.
        cv::threshold(mask, region, 254, 255, cv::THRESH_BINARY);
        double min = 0, max = 0;
        // max > 0 only when some pixel is fully covered.
        cv::minMaxLoc(region, &min, &max);
        cv::Mat expected(db.size(), CV_8U, cv::Scalar(128));
        float scale = 1, offset = 0;
        if (max > 0) {
            // The dB extremes are taken over the region alone.
            cv::minMaxLoc(db, &min, &max, nullptr, nullptr, region);
            if (min < max) {
                scale = static_cast<float>(255.0 / (max - min));
                offset = static_cast<float>(-min * scale);
                // convertTo rounds and saturates every pixel, the 0 dB rows as well. In "below
                // zero only" (-40..-39) the scale is 255 and the offset 10200, so those rows
                // become 255, and the writer must match that although it quantises only the rows
                // holding data.
                db.convertTo(expected, CV_8U, scale, offset);
            }
        }

        float got_scale = 0, got_offset = 0;
        double got_min = 0, got_max = 0;
        w->to_8bit(db, mask, got_scale, got_offset, got_min, got_max);
        // Exact equality: the scale and offset must be computed the same way in float, not merely
        // come close.
        EXPECT_EQ(got_scale, scale);
        EXPECT_EQ(got_offset, offset);
        EXPECT_EQ(got_min, min);
        EXPECT_EQ(got_max, max);
        EXPECT_TRUE(test::same_mat(w->image_8bit(), expected));
    }
}

// Writes three ramp tiles, then reads each back through its index record. It checks the keys,
// which flatbuffer fields are stored, the PNG image and mask, and the index digest.
TEST_F(Tile0WriterTest, RecordsDecodeToTheTile) {
    struct Case {
        int64_t ti, fi;
        float low, high;
        bool keys_stored;
        bool offset_stored;
    };
    // Flatbuffers leave out a scalar equal to its default, so ti and fi of 0 are absent. The third
    // case quantises 0..10 dB, giving offset -0*scale = 0, which is also absent.
    const Case cases[] = {
        {0, 0, -20, 30, false, true},
        {160000000, 1400, -20, 30, true, true},
        {3, 4, 0, 10, true, false}, // offset 0 is the default and not stored
    };
    auto w = writer();
    for (const Case &c : cases) {
        auto tile = ramp_tile(c.ti, c.fi, c.low, c.high);
        // Coverage 100 drops pixel (3,3) from the quantisation region, but it must come back
        // unchanged in the stored mask.
        tile->mask.at<uint8_t>(3, 3) = 100; // the stored mask is the tile's, not the thresholded region
        double min = 0, max = 0;
        w->writeTile(tile, min, max);
        // The ramp's ends at (0,0) and (15,15) stay fully covered, so the returned range is
        // exactly low..high.
        EXPECT_FLOAT_EQ(static_cast<float>(min), c.low);
        EXPECT_FLOAT_EQ(static_cast<float>(max), c.high);
    }
    // One index record per tile, in the order of writing.
    const auto index = test::read_index<ZelMetadatum>(zlm());
    ASSERT_EQ(index.size(), std::size(cases));
    for (size_t i = 0; i < index.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(index[i]->to_string());
        EXPECT_EQ(index[i]->ti, c.ti);
        EXPECT_EQ(index[i]->fi, c.fi);
        // Level 0 tiles carry zoom 0 on both axes.
        EXPECT_EQ(index[i]->tz, 0);
        EXPECT_EQ(index[i]->fz, 0);
        // record_bytes reads the record's bytes from the data file it names, mapping the file
        // number to a path through zls.
        const std::string bytes = test::record_bytes(*index[i], [this](uint64_t n) { return zls(n); });
        // The buffer is verified before GetZLSTile follows its offsets.
        flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ASSERT_TRUE(VerifyZLSTileBuffer(verifier));
        const ZLSTile *record = GetZLSTile(bytes.data());
        EXPECT_EQ(record->ti(), c.ti);
        EXPECT_EQ(record->fi(), c.fi);
        EXPECT_EQ(test::stores_field(record, ZLSTile::VT_TI), c.keys_stored);
        EXPECT_EQ(test::stores_field(record, ZLSTile::VT_FI), c.keys_stored);
        // kind, tz and fz are 0 in every tile here, so they are never stored.
        EXPECT_FALSE(test::stores_field(record, ZLSTile::VT_KIND));
        EXPECT_FALSE(test::stores_field(record, ZLSTile::VT_TZ));
        EXPECT_FALSE(test::stores_field(record, ZLSTile::VT_FZ));
        EXPECT_EQ(test::stores_field(record, ZLSTile::VT_OFFSET), c.offset_stored);
        EXPECT_TRUE(test::stores_field(record, ZLSTile::VT_SCALE));

        const cv::Mat image = test::decode_png(record->image()->data(), record->image()->size());
        ASSERT_EQ(image.type(), CV_8UC1);
        ASSERT_EQ(image.size(), cv::Size(16, 16));
        // The ramp's low maps to byte 0 and its high to 255.
        EXPECT_EQ(image.at<uint8_t>(0, 0), 0);
        EXPECT_EQ(image.at<uint8_t>(15, 15), 255);
        // Pixels decode back to dB within half a quantisation step.
        const float ramp_step = (c.high - c.low) / 255.0f;
        const float db_at_5_9 = c.low + ramp_step * (5 * 16 + 9);
        EXPECT_NEAR((image.at<uint8_t>(5, 9) - record->offset()) / record->scale(), db_at_5_9,
                    0.5 / record->scale() + 1e-5);
        // At level 0 the max image is the same PNG as the image.
        ASSERT_EQ(record->max_image()->size(), record->image()->size());
        EXPECT_EQ(0, std::memcmp(record->max_image()->data(), record->image()->data(), record->image()->size()));
        const cv::Mat mask = test::decode_png(record->mask()->data(), record->mask()->size());
        ASSERT_EQ(mask.type(), CV_8UC1);
        EXPECT_EQ(mask.at<uint8_t>(3, 3), 100);
        EXPECT_EQ(mask.at<uint8_t>(0, 0), 255);
    }
    // The running digest equals the BLAKE3 digest of the index file on disk.
    EXPECT_EQ(w->meta_hash(), blake3_file_hex(zlm()));
}

TEST_F(Tile0WriterTest, BuildsTheSameBytesAsTheGeneratedBuilder) {
    // The generated builder adds members by the same rule (largest first, then highest id), so both must agree
    // byte for byte; a change of order in either shows here.
    struct Case {
        int64_t ti, fi;
        int32_t tz, fz;
        float scale, offset;
    };
    // The first case leaves every scalar at its default and the second sets them all, so both
    // skipped and written fields are compared.
    const Case cases[] = {{0, 0, 0, 0, 1.f, 0.f}, {-5, 123456789012, 3, -2, 5.1f, 102.f}};
    const std::vector<uint8_t> png{1, 2, 3, 4, 5}, mask{9, 8, 7};
    for (const Case &c : cases) {
        flatbuffers::FlatBufferBuilder ours(1024);
        {
            // The vectors are created in the same order in both builders, so their offsets match;
            // the image and the max image hold the same bytes.
            const auto i = ours.CreateVector(png), m = ours.CreateVector(png), k = ours.CreateVector(mask);
            ours.Finish(build_zls_tile(ours, 0, c.ti, c.fi, c.tz, c.fz, c.scale, c.offset, i, m, k));
        }
        flatbuffers::FlatBufferBuilder generated(1024);
        {
            const auto i = generated.CreateVector(png), m = generated.CreateVector(png),
                       k = generated.CreateVector(mask);
            generated.Finish(CreateZLSTile(generated, 0, c.ti, c.fi, c.tz, c.fz, c.scale, c.offset, i, m, k));
        }
        ASSERT_EQ(ours.GetSize(), generated.GetSize());
        EXPECT_EQ(0, std::memcmp(ours.GetBufferPointer(), generated.GetBufferPointer(), ours.GetSize()));
    }
}

TEST_F(Tile0WriterTest, IndexDigestsAndRunningHashMatchTheFilesAcrossRollovers) {
    // A 6000-byte limit on each data file forces rollovers across twelve 32x32 tiles.
    auto w = writer({6000, nullptr}); // a few tiles per data file
    for (int64_t fi = 0; fi < 12; ++fi) {
        double min, max;
        w->writeTile(ramp_tile(7, fi, -float(fi), 20.0f + float(fi), 32), min, max);
    }
    const auto index = test::read_index<ZelMetadatum>(zlm());
    ASSERT_EQ(index.size(), 12u);
    // Without a rollover the checks below would prove nothing about one.
    EXPECT_GT(index.back()->file, 0u) << "the test should span several data files";
    for (const auto &record : index) {
        const std::string bytes = test::record_bytes(*record, [this](uint64_t n) { return zls(n); });
        // Each index record leads to the record of the tile it names, in whichever data file that
        // record went.
        EXPECT_EQ(GetZLSTile(bytes.data())->fi(), record->fi);
    }
    for (uint64_t n = 0; n <= index.back()->file; ++n)
        EXPECT_LE(fs::file_size(zls(n)), 6000u);
    EXPECT_EQ(w->meta_hash(), blake3_file_hex(zlm()));
    // meta_pos is the length of the index file, and data_pos is the end of the last record in the
    // current data file: the positions a checkpoint keeps.
    EXPECT_EQ(w->meta_pos(), static_cast<int64_t>(fs::file_size(zlm())));
    EXPECT_EQ(w->data_path(), zls(index.back()->file));
    EXPECT_EQ(w->data_pos(), static_cast<int64_t>(index.back()->stopByte));
}

// Saves a checkpoint after five tiles, writes a sixth that no checkpoint covers, then opens a new
// writer from the checkpoint.
TEST_F(Tile0WriterTest, ResumesAtTheCheckpointAndDropsLaterTiles) {
    struct Saved {
        std::string meta_path, data_path, hash;
        int64_t meta_pos, data_pos;
        uint64_t number;
    } saved;
    {
        auto w = writer({6000, nullptr});
        double min, max;
        for (int64_t fi = 0; fi < 5; ++fi)
            w->writeTile(ramp_tile(1, fi, 0, 10, 32), min, max);
        // A checkpoint keeps both paths, the index digest, both write positions and the number of
        // the data file.
        saved = {w->meta_path(), w->data_path(), w->meta_hash(), w->meta_pos(), w->data_pos(), w->data_file_index()};
        w->writeTile(ramp_tile(1, 5, 0, 10, 32), min, max); // lost in a crash before the next checkpoint
    }
    // The checkpoint may name the files under another folder (a moved data directory).
    const std::string moved = "/elsewhere/fragmented/";
    auto w = writer({6000, nullptr});
    w->load_checkpoint(moved + fs::path(saved.meta_path).filename().string(),
                       moved + fs::path(saved.data_path).filename().string(), saved.meta_pos, saved.data_pos,
                       saved.number, saved.hash);
    EXPECT_EQ(w->meta_hash(), saved.hash);
    EXPECT_EQ(w->data_path(), saved.data_path);
    // The index is cut back to the checkpoint's length, dropping the sixth tile's record.
    EXPECT_EQ(fs::file_size(zlm()), static_cast<uintmax_t>(saved.meta_pos));

    double min, max;
    w->writeTile(ramp_tile(2, 0, 0, 10, 32), min, max);
    const auto index = test::read_index<ZelMetadatum>(zlm());
    // The five records from before the checkpoint, plus the new tile's record at the end.
    ASSERT_EQ(index.size(), 6u);
    EXPECT_EQ(index.back()->ti, 2);
    for (const auto &record : index)
        test::record_bytes(*record, [this](uint64_t n) { return zls(n); });
    EXPECT_EQ(w->meta_hash(), blake3_file_hex(zlm()));
}

// Each case offers a checkpoint naming files this writer does not write. load_checkpoint must
// throw with a message naming both paths and must leave the file sizes as they were.
TEST_F(Tile0WriterTest, RefusesACheckpointOfOtherFiles) {
    std::string hash;
    {
        auto w = writer();
        double min, max;
        w->writeTile(ramp_tile(1, 0, 0, 10), min, max);
        hash = w->meta_hash();
    }
    const uint64_t size = fs::file_size(zlm());
    const uint64_t data_size = fs::file_size(zls(0));
    // A collection id other than the fixture's, used to build paths of another collection.
    const std::string other = "fedcba9876543210fedcba9876543210";
    struct Case {
        std::string meta, data;
        uint64_t number;
        std::string message;
    };
    const Case cases[] = {
        {zlm(), get_zls_path("d", other, 0, true), 0,
         "Checkpoint file has zls file " + get_zls_path("d", other, 0, true) + " but expected " + zls(0)},
        {zlm(), zls(0), 1, "Checkpoint file has zls file " + zls(0) + " but expected " + zls(1)},
        {get_zlm_path("d", other, true), zls(0), 0,
         "Checkpoint file has meta file " + get_zlm_path("d", other, true) + " but expected " + zlm()},
    };
    for (const Case &c : cases) {
        auto w = writer();
        try {
            w->load_checkpoint(c.meta, c.data, size, data_size, c.number, hash);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The refusal comes before any file is cut.
        EXPECT_EQ(fs::file_size(zlm()), size);
        EXPECT_EQ(fs::file_size(zls(0)), data_size);
    }
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

// Writes 21 ramp tiles with writeTiles and checks that the ranges, files and digest equal those of
// writing each tile with writeTile.
TEST_F(Tile0WriterTest, WritingARowAtOnceGivesTheBytesOfOneTileAfterAnother) {
    // More tiles than worker threads, so that several groups are encoded; one of them has no covered pixel.
    std::vector<std::shared_ptr<Tile0>> row;
    for (int64_t fi = 0; fi < 21; ++fi)
        row.push_back(ramp_tile(3, fi, -10.0f - fi, 20.0f + 2 * fi, 32));
    // Tile 5's range then comes from the no-coverage fallback.
    row[5]->mask.setTo(0);

    test::TempDir other;
    std::vector<std::pair<double, double>> expected;
    const auto one_by_one = write_one_by_one(other, row, expected);
    std::vector<std::pair<double, double>> ranges;
    auto w = writer();
    w->writeTiles(row, ranges);

    EXPECT_EQ(ranges, expected);
    expect_files_of(*w, *one_by_one, other);
    // 21 index records of 88 bytes each, so writeTiles adds exactly one record per tile.
    EXPECT_EQ(fs::file_size(zlm()), 21u * 88u);
}

TEST_F(Tile0WriterTest, RowsBegunInTheBackgroundGiveTheBytesOfOneTileAfterAnotherWhileTheirTilesAreReused) {
    // begin_tiles starts a row and returns its ranges at once. The same tiles are then overwritten
    // in place with the next row and begun again, and finish_tiles waits for both rows.
    const auto make_row = [this](int64_t ti) {
        std::vector<std::shared_ptr<Tile0>> row;
        for (int64_t fi = 0; fi < 13; ++fi)
            row.push_back(ramp_tile(ti, fi, -10.0f - fi - ti, 20.0f + 2 * fi, 32));
        row[4]->mask.setTo(0);
        return row;
    };
    test::TempDir other;
    std::vector<std::shared_ptr<Tile0>> both_rows = make_row(3);
    const std::vector<std::shared_ptr<Tile0>> second_row = make_row(4);
    both_rows.insert(both_rows.end(), second_row.begin(), second_row.end());
    std::vector<std::pair<double, double>> expected;
    const auto one_by_one = write_one_by_one(other, both_rows, expected);

    auto w = writer();
    std::vector<std::shared_ptr<Tile0>> row = make_row(3);
    std::vector<std::pair<double, double>> ranges;
    w->begin_tiles(row, ranges);
    // The plane fills the same tiles with the next row while the first is written; its ranges are known at once.
    const std::vector<std::pair<double, double>> first_ranges = ranges;
    const std::vector<std::shared_ptr<Tile0>> next = make_row(4);
    // The files must still hold the first row's bytes, so the writer cannot depend on these tiles
    // after begin_tiles has returned.
    for (size_t i = 0; i < row.size(); ++i) {
        next[i]->power.copyTo(row[i]->power);
        next[i]->mask.copyTo(row[i]->mask);
        row[i]->ti = 4;
    }
    w->begin_tiles(row, ranges);
    // After finish_tiles both rows are on disk, and writing() reports nothing in progress.
    w->finish_tiles();
    EXPECT_FALSE(w->writing());

    std::vector<std::pair<double, double>> all = first_ranges;
    all.insert(all.end(), ranges.begin(), ranges.end());
    EXPECT_EQ(all, expected);
    expect_files_of(*w, *one_by_one, other);
}

TEST_F(Tile0WriterTest, AWriteThatFailsInTheBackgroundIsThrownByFinishAfterTheTilesBeforeIt) {
    // Writes alternate data record, index record: the seventh tile's data write finds the disk full.
    int calls = 0;
    // Calls 0 to 11 are the data and index writes of the first six tiles. Call 12, the seventh
    // tile's data, and every call after it fail with ENOSPC.
    TileFileOptions options;
    options.write = [&calls](int fd, const void *data, size_t size) -> ssize_t {
        if (calls++ >= 12) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    };
    auto w = writer(options);
    std::vector<std::shared_ptr<Tile0>> row;
    for (int64_t fi = 0; fi < 10; ++fi)
        row.push_back(ramp_tile(1, fi, 0.0f, 10.0f + fi, 32));
    std::vector<std::pair<double, double>> ranges;
    w->begin_tiles(row, ranges);
    try {
        // The failure happens in the background and surfaces here as a runtime_error.
        w->finish_tiles();
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("Failed to write"), std::string::npos) << e.what();
    }
    // Only the six tiles before the failing one have index records.
    EXPECT_EQ(fs::file_size(zlm()), 6u * 88u);
    EXPECT_NO_THROW(w->finish_tiles()); // thrown once
}

} // namespace
} // namespace zelvane
