/*
 * Tests Tile0Merger, which merges the fragmented level-0 tile and IQ files that stage one wrote,
 * one record per pass, into one merged index and its data files. The fixture gives each test a
 * temporary prep folder, a collection of 4 × 6 tiles and helpers for fragmented and merged paths.
 * expect_failure and expect_damage tell a plain std::runtime_error apart from a DamagedStageInput
 * that names a file and a checkpoint to restart from. The tests cover folding keys shared by
 * passes, copying lone ones, resuming or skipping from a checkpoint, identical output for any
 * worker count, data-file rollover at a byte limit and each failure's text.
 */
#include "zelvane/server/level_n/tile0_merger.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"

#include "leveln_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::full_tile;
using test::Level0Tile;

constexpr int ROWS = 4;
constexpr int COLS = 6;

class Tile0MergerTest : public ::testing::Test {
public:
    void SetUp() override {
        test::ensure_engine_loggers();
        fs::create_directories(prep);
    }

    // The last argument of the path helpers chooses between the merged file (false) and the
    // fragmented one (true). Both kinds live in the same prep folder.
    std::string zlm() const { return get_zlm_path(prep, collection->basename, false); }
    std::string zls(uint64_t n) const { return get_zls_path(prep, collection->basename, n, false); }
    std::string fragmented_zls(uint64_t n) const { return get_zls_path(prep, collection->basename, n, true); }
    std::string fragmented_zlm() const { return get_zlm_path(prep, collection->basename, true); }

    std::vector<std::shared_ptr<ZelMetadatum>> merged_records() const { return test::read_index<ZelMetadatum>(zlm()); }
    // Reads a record's bytes from the data file its file number names, so that merged and
    // fragmented copies can be compared byte for byte.
    std::string merged_bytes(const ZelMetadatum &record) const {
        return test::record_bytes(record, [this](uint64_t n) { return zls(n); });
    }
    std::string fragmented_bytes(const ZelMetadatum &record) const {
        return test::record_bytes(record, [this](uint64_t n) { return fragmented_zls(n); });
    }

    // The stored checkpoint, decrypted and verified.
    const fb::Checkpoint *checkpoint(std::vector<uint8_t> &buffer) const {
        return read_checkpoint(prep, collection, buffer, get_logger("Stage2"));
    }

    // A fresh prep folder whose one pass made two tile keys and two IQ keys.
    void write_two_keys_with_iq() {
        // The folder is cleared because looping cases reuse prep. The collection is remade with IQ
        // (third argument true), since IQ tiles are written.
        fs::remove_all(prep);
        collection = test::test_collection(ROWS, COLS, true);
        test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS), full_tile(0, 1, ROWS, COLS)});
        test::write_fragmented_iq(prep, *collection, {{0, 0, 0, 0}, {1, 0, 0, 0}});
    }

    std::string expect_failure(TileFileOptions options = {}) {
        try {
            // Returns the error text, or an empty string after recording a failure if the merge
            // finished. A case can then compare the text either way.
            test::merge(prep, collection, std::move(options));
        } catch (const std::runtime_error &error) {
            return error.what();
        }
        ADD_FAILURE() << "the merge did not fail";
        return {};
    }

    // The damage the merge ends with. A plain error fails the test: the job would stop there instead of going back.
    std::optional<DamagedStageInput> expect_damage() {
        try {
            test::merge(prep, collection);
        } catch (const DamagedStageInput &damage) {
            return damage;
        } catch (const std::runtime_error &error) {
            ADD_FAILURE() << "a plain error: " << error.what();
            return std::nullopt;
        }
        ADD_FAILURE() << "the merge did not fail";
        return std::nullopt;
    }

    test::TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in declaration
    // order.
    std::string prep = (dir / "prep").string();
    // Has no IQ; tests that write IQ tiles replace it.
    std::shared_ptr<ZLCMetadata> collection = test::test_collection(ROWS, COLS);
};

TEST_F(Tile0MergerTest, CopiesLoneTilesAndFoldsThoseThatPassesShare) {
    // Key (0, 1) comes from three passes; the others from one.
    const Level0Tile lone_first = full_tile(0, 0, ROWS, COLS, -50.0f, 1);
    const Level0Tile d1 = full_tile(0, 1, ROWS, COLS, 0.0f, 2);
    const Level0Tile d2 = full_tile(0, 1, ROWS, COLS, -100.0f, 3);
    const Level0Tile d3 = full_tile(0, 1, ROWS, COLS, 40.0f, 4);
    const Level0Tile lone_last = full_tile(1, 0, ROWS, COLS, 10.0f, 5);
    // The tiles are written out of key order, with the third pass of (0, 1) last. The merged order
    // (0, 0), (0, 1), (1, 0) checked below therefore comes from the merger, and fragmented[3] is
    // lone_last.
    test::write_fragmented(prep, *collection, {lone_first, d1, d2, lone_last, d3});
    const auto fragmented = test::read_index<ZelMetadatum>(fragmented_zlm());

    StageProgress progress;
    Tile0Merger merger(prep, prep, collection);
    merger.process(progress);
    EXPECT_DOUBLE_EQ(100.0, progress.value);

    const auto records = merged_records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("ti(0) fi(0) tz(0) fz(0)", records[0]->key_text());
    EXPECT_EQ("ti(0) fi(1) tz(0) fz(0)", records[1]->key_text());
    EXPECT_EQ("ti(1) fi(0) tz(0) fz(0)", records[2]->key_text());
    // Lone tiles keep their bytes and digest; only where they lie changes.
    EXPECT_EQ(fragmented_bytes(*fragmented[0]), merged_bytes(*records[0]));
    EXPECT_EQ(fragmented[0]->digest, records[0]->digest);
    EXPECT_EQ(fragmented_bytes(*fragmented[3]), merged_bytes(*records[2]));

    const std::string bytes = merged_bytes(*records[1]);
    const ZLSTile *tile = GetZLSTile(bytes.data());
    const cv::Mat db = test::tile_db(*tile);
    const double step = 1.0 / tile->scale(); // dB of one quantisation step
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < COLS; ++c) {
            // The expected value averages d1 and d2, then averages that with d3, so the last pass
            // weighs as much as the first two together. Pixels of 0, −100 and 40 dB would give −25
            // + 20 = −5 dB. The tolerance is half a quantisation step plus slack for float
            // rounding.
            const float expected = (d1.db.at<float>(r, c) + d2.db.at<float>(r, c)) / 4 + d3.db.at<float>(r, c) / 2;
            EXPECT_NEAR(expected, db.at<float>(r, c), step / 2 + 1e-3) << r << "," << c;
        }
    }
    // Every pass covers the whole tile, so every merged pixel is fully covered (mask 255).
    EXPECT_EQ(0, cv::countNonZero(test::tile_mask(*tile) != 255));
    // The merged image serves as its maximum image too.
    ASSERT_EQ(tile->image()->size(), tile->max_image()->size());
    EXPECT_EQ(0, std::memcmp(tile->image()->data(), tile->max_image()->data(), tile->image()->size()));

    // After the merge the description holds the digest of the merged index, in place of the
    // fragmented one it held before.
    EXPECT_EQ(blake3_file_hex(zlm()), collection->zlmHash);
}

TEST_F(Tile0MergerTest, TakesTheCoveredPassWherePassesCoverDifferentParts) {
    // The first key in order has two passes: the first covers the left half, the second the right half.
    Level0Tile left = full_tile(0, 0, ROWS, COLS, 0.0f, 8);
    Level0Tile right = full_tile(0, 0, ROWS, COLS, 100.0f, 9);
    // Each pass's mask is zeroed over the half it does not cover. Every column then has exactly
    // one covering pass, whose value is expected there instead of an average.
    left.mask.colRange(COLS / 2, COLS).setTo(0);
    right.mask.colRange(0, COLS / 2).setTo(0);
    test::write_fragmented(prep, *collection, {left, right});
    test::merge(prep, collection);

    const auto records = merged_records();
    ASSERT_EQ(1u, records.size());
    const std::string bytes = merged_bytes(*records[0]);
    const ZLSTile *tile = GetZLSTile(bytes.data());
    const cv::Mat db = test::tile_db(*tile);
    const double step = 1.0 / tile->scale();
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < COLS; ++c) {
            const Level0Tile &source = c < COLS / 2 ? left : right;
            // The level-0 writer quantises over fully covered pixels; here those are the ones that count.
            EXPECT_NEAR(source.db.at<float>(r, c), db.at<float>(r, c), step / 2 + 1.0) << r << "," << c;
        }
    }
    EXPECT_EQ(0, cv::countNonZero(test::tile_mask(*tile) != 255));
}

TEST_F(Tile0MergerTest, CheckpointMakesAFinishedMergeANoOp) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS), full_tile(0, 0, ROWS, COLS, 9, 2)});
    // Taken before the merge: the checkpoint keeps the fragmented index digest, while
    // collection->zlmHash becomes the merged one.
    const std::string fragmented_hash = collection->zlmHash;
    test::merge(prep, collection);

    std::vector<uint8_t> buffer;
    const fb::Checkpoint *root = checkpoint(buffer);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(CHECKPOINT_STAGE2, root->stage());
    ASSERT_NE(nullptr, root->stage2());
    EXPECT_TRUE(root->stage2()->done());
    EXPECT_EQ(fragmented_hash, root->stage2()->zlm_hash()->str());
    // With no IQ tiles, the stored IQ digest is empty.
    EXPECT_EQ("", root->stage2()->iqm_hash()->str());

    // Even merged files that changed since are left alone.
    test::write_file_bytes(zls(0), test::read_file_bytes(zls(0)) + "changed");
    const auto before = test::folder_bytes(prep);
    test::LogCapture log({"Stage2"});
    test::merge(prep, collection);
    EXPECT_TRUE(log.contains("Checkpoint indicates that merge is complete"));
    EXPECT_EQ(before, test::folder_bytes(prep));
}

TEST_F(Tile0MergerTest, StoppedMergeStartsAgainAndEndsWithTheSameFiles) {
    // IQ tiles and a small data-file limit take part as well.
    TileFileOptions options;
    // This limit makes the output roll over to a second data file, which the check on the "-1.zls"
    // name confirms.
    options.max_data_file_bytes = 1200;
    const auto run = [&](const std::string &where, bool interrupt) {
        auto c = test::test_collection(ROWS, COLS, true);
        std::vector<Level0Tile> tiles;
        for (int64_t ti = 0; ti < 4; ++ti)
            for (int64_t fi = 0; fi < 3; ++fi)
                tiles.push_back(full_tile(ti, fi, ROWS, COLS, static_cast<float>(ti - fi), ti * 10 + fi));
        // A second pass over key (2, 1) gives one key to fold, and the IQ list repeats key (0, 0,
        // 0, 0).
        tiles.push_back(full_tile(2, 1, ROWS, COLS, 30.0f, 99));
        test::write_fragmented(where, *c, tiles);
        test::write_fragmented_iq(where, *c, {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 0, 0, 0}});
        if (interrupt) {
            Tile0Merger stopped(where, where, c, options);
            // A stop requested before process; the test then expects a stored checkpoint not
            // marked done.
            EXPECT_FALSE(stopped.request_stop());
            StageProgress progress;
            stopped.process(progress);
            std::vector<uint8_t> buffer;
            const fb::Checkpoint *root = read_checkpoint(where, c, buffer, get_logger("Stage2"));
            EXPECT_TRUE(root && root->stage2() && !root->stage2()->done());
            // Until the merge ends the description names the digest of no index bytes.
            EXPECT_EQ(blake3_hex("", 0), c->zlmHash);
            // What an interrupted run leaves in the outputs must not survive.
            const std::string merged = get_zls_path(where, c->basename, 0, false);
            // Junk is appended to the merged data and index files. The resumed run must cut or
            // overwrite it, since the folder must end byte-identical to the uninterrupted one.
            test::write_file_bytes(merged, test::read_file_bytes(merged) + std::string(700, 'x'));
            const std::string index = get_zlm_path(where, c->basename, false);
            test::write_file_bytes(index, test::read_file_bytes(index) + std::string(88, 'y'));
        }
        test::merge(where, c, options);
        return c;
    };
    const auto uninterrupted = run((dir / "a").string(), false);
    const auto resumed = run((dir / "b").string(), true);
    // The whole folder is compared, checkpoint and description included, not only the tile files.
    const auto expected = test::folder_bytes(dir / "a");
    EXPECT_EQ(expected, test::folder_bytes(dir / "b"));
    EXPECT_TRUE(expected.count(uninterrupted->basename + "-1.zls") == 1)
        << "the data-file limit did not roll the output over";
    EXPECT_EQ(uninterrupted->zlmHash, resumed->zlmHash);
    EXPECT_EQ(uninterrupted->iqmHash, resumed->iqmHash);
}

TEST_F(Tile0MergerTest, EveryWorkerCountWritesTheFilesOfOneWorker) {
    TileFileOptions options;
    options.max_data_file_bytes = 2000;
    const auto run = [&](size_t workers) {
        // Each worker count gets its own folder, so the three runs can be compared as whole
        // folders.
        const std::string where = (dir / std::to_string(workers)).string();
        auto c = test::test_collection(ROWS, COLS, true);
        std::vector<Level0Tile> tiles;
        for (int64_t ti = 0; ti < 6; ++ti)
            for (int64_t fi = 0; fi < 5; ++fi)
                tiles.push_back(full_tile(ti, fi, ROWS, COLS, static_cast<float>(ti * 3 - fi), ti * 10 + fi + 1));
        // A second and third pass over some keys.
        for (int64_t fi = 1; fi < 4; ++fi) {
            tiles.push_back(full_tile(2, fi, ROWS, COLS, 30.0f + fi, 100 + fi));
            tiles.push_back(full_tile(4, fi, ROWS, COLS, -20.0f, 200 + fi));
            // Zeroes row 1 of the mask of the pass just pushed, so folding also meets partial
            // coverage.
            tiles.back().mask.row(1).setTo(0);
        }
        // Key (4, 2) now has three passes, one of them missing row 1.
        tiles.push_back(full_tile(4, 2, ROWS, COLS, 12.0f, 300));
        test::write_fragmented(where, *c, tiles);
        test::write_fragmented_iq(where, *c, {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 2, 0, 3}});
        test::merge(where, c, options, workers);
        return test::folder_bytes(where);
    };
    const auto reference = run(1);
    ASSERT_GT(reference.size(), 4u) << "the data-file limit rolls the output over";
    for (const size_t workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(reference, run(workers));
    }
}

TEST_F(Tile0MergerTest, AFailureOnAWorkerEndsTheMergeAfterTheKeysBeforeIt) {
    // Twelve keys, some of two passes; the seventh key's tile is damaged.
    std::vector<Level0Tile> tiles;
    // Keys with fi divisible by 3 (0, 3, 6, 9) get a second pass. The damaged key, fi 6, is
    // therefore folded, and its error carries the "data changed" text of shared tiles.
    for (int64_t fi = 0; fi < 12; ++fi) {
        tiles.push_back(full_tile(0, fi, ROWS, COLS, static_cast<float>(fi), fi + 1));
        if (fi % 3 == 0)
            tiles.push_back(full_tile(0, fi, ROWS, COLS, 9.0f, fi + 50));
    }
    for (const size_t workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        fs::remove_all(prep);
        collection = test::test_collection(ROWS, COLS);
        test::write_fragmented(prep, *collection, tiles);
        const auto fragmented = test::read_index<ZelMetadatum>(fragmented_zlm());
        const auto damaged =
            std::find_if(fragmented.begin(), fragmented.end(), [](const auto &r) { return r->fi == 6; });
        ASSERT_NE(damaged, fragmented.end());
        std::string bytes = test::read_file_bytes(fragmented_zls(0));
        // Flips bits 10 bytes into the first fragmented record of fi 6, whose recorded digest
        // stays as it was.
        bytes[(*damaged)->startByte + 10] ^= 0x55;
        test::write_file_bytes(fragmented_zls(0), bytes);
        try {
            test::merge(prep, collection, {}, workers);
            ADD_FAILURE() << "the merge did not fail";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string::npos,
                      std::string(error.what()).find(".zls data changed between stage 1 and stage 2"))
                << error.what();
        }
        const auto records = merged_records();
        // With one worker or eight, the index must hold fi 0..5 in order and nothing after. Keys
        // that other workers finished past the failure are not written.
        ASSERT_EQ(6u, records.size()) << "exactly the keys before the damaged one";
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(static_cast<int64_t>(i), records[i]->fi);
    }
}

TEST_F(Tile0MergerTest, StartsANewDataFileBeforeATileWouldPassTheLimit) {
    std::vector<Level0Tile> tiles;
    for (int64_t fi = 0; fi < 6; ++fi)
        tiles.push_back(full_tile(0, fi, ROWS, COLS, 0.0f, fi + 1));
    test::write_fragmented(prep, *collection, tiles);
    const uint64_t tile_size = test::read_index<ZelMetadatum>(fragmented_zlm())[0]->sizeBytes;
    TileFileOptions options;
    // A third tile would pass the limit, so each file takes two. Tile i lies in file i / 2 and
    // starts at 0 or where the tile before it stops. This assumes all six tiles are the size of
    // the first.
    options.max_data_file_bytes = 2 * tile_size + tile_size / 2; // two tiles a file
    test::merge(prep, collection, options);

    const auto records = merged_records();
    ASSERT_EQ(6u, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i]->to_string());
        EXPECT_EQ(i / 2, records[i]->file);
        EXPECT_EQ(i % 2 == 0 ? 0u : records[i - 1]->stopByte, records[i]->startByte);
        EXPECT_LE(records[i]->stopByte, options.max_data_file_bytes);
        EXPECT_FALSE(merged_bytes(*records[i]).empty());
    }
}

TEST_F(Tile0MergerTest, ANextDataFileThatCannotBeMadeEndsTheMergeWithItsText) {
    struct Case {
        const char *name;
        bool iq;
        std::string message;
    };
    const Case cases[] = {
        {"tiles", false, "Failed to open zls file 1 after previous grew to the max size"},
        {"IQ tiles", true, "Failed to open iqs file 1 after previous grew to the max size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_two_keys_with_iq();
        const std::string next = c.iq ? get_iqs_path(prep, collection->basename, 1, false) : zls(1);
        // A directory at the next data file's path, holding a subdirectory, cannot be opened as
        // that file.
        fs::create_directories(fs::path(next) / "occupied");
        TileFileOptions options;
        // One tile a file for the kind under test.
        const uint64_t tile =
            c.iq ? test::read_index<IQMetadatum>(get_iqm_path(prep, collection->basename, true))[0]->sizeBytes
                 : test::read_index<ZelMetadatum>(fragmented_zlm())[0]->sizeBytes;
        // At 1.5 tiles a file, the second key's tile must go to file 1.
        options.max_data_file_bytes = tile + tile / 2;
        EXPECT_EQ(c.message, expect_failure(options));
    }
}

TEST_F(Tile0MergerTest, OutputFilesThatCannotBeWrittenEndTheMergeWithTheirTexts) {
    enum class Fault { UNOPENABLE, UNTOLD_END };
    struct Case {
        const char *name;
        Fault fault;
        const char *suffix; // of the output file concerned, in the prep folder
        std::string message;
    };
    const Case cases[] = {
        {"tile data file", Fault::UNOPENABLE, "-0.zls", "Unable to open .zls file 0"},
        {"tile index", Fault::UNOPENABLE, ".zlm", "Unable to open .zlm file 0"},
        {"IQ data file", Fault::UNOPENABLE, "-0.iqs", "Unable to open .iqs file 0"},
        {"IQ index", Fault::UNOPENABLE, ".iqm", "Unable to open .iqm file 0"},
        {"tile data file whose end is not where the tile ends", Fault::UNTOLD_END, "-0.zls",
         "Failed to get current position in zls file 0"},
        {"IQ data file whose end is not where the tile ends", Fault::UNTOLD_END, "-0.iqs",
         "Failed to get current position in iqs file 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_two_keys_with_iq();
        const fs::path target = fs::path(prep) / (collection->basename + c.suffix);
        TileFileOptions options;
        if (c.fault == Fault::UNOPENABLE) {
            fs::create_directories(target / "occupied");
        } else {
            // Reports the target's bytes written without writing them.
            options.write = [target](int fd, const void *data, size_t size) -> ssize_t {
                std::error_code error;
                if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error) == target)
                    return static_cast<ssize_t>(size);
                return ::write(fd, data, size);
            };
        }
        EXPECT_EQ(c.message, expect_failure(options));
    }
}

TEST_F(Tile0MergerTest, CopiesEachIQKeyOnce) {
    collection = test::test_collection(ROWS, COLS, true);
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    // Key (1, 0) appears twice. Three records are expected: those with ci 0 first, by ti, then the
    // one with ci 1.
    test::write_fragmented_iq(prep, *collection, {{1, 0, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 0}});
    const auto fragmented = test::read_index<IQMetadatum>(get_iqm_path(prep, collection->basename, true));

    StageProgress progress;
    Tile0Merger merger(prep, prep, collection);
    merger.process(progress);
    EXPECT_DOUBLE_EQ(100.0, progress.value);

    const std::string iqm = get_iqm_path(prep, collection->basename, false);
    const auto records = test::read_index<IQMetadatum>(iqm);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("ti(0) fi(0) fes(0) ci(0)", records[0]->key_text());
    EXPECT_EQ("ti(1) fi(0) fes(0) ci(0)", records[1]->key_text());
    EXPECT_EQ("ti(0) fi(0) fes(0) ci(1)", records[2]->key_text());
    // The first pass's tile of the repeated key (1, 0) is the one kept.
    EXPECT_EQ(fragmented[0]->digest, records[1]->digest);
    EXPECT_EQ(blake3_file_hex(iqm), collection->iqmHash);
    const auto iqs = [this](uint64_t n) { return get_iqs_path(prep, collection->basename, n, false); };
    for (const auto &record : records)
        EXPECT_FALSE(test::record_bytes(*record, iqs).empty());
}

TEST_F(Tile0MergerTest, WithoutIQTheTileMergeCarriesTheProgressAlone) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS), full_tile(0, 1, ROWS, COLS)});
    StageProgress progress;
    Tile0Merger merger(prep, prep, collection);
    merger.process(progress);
    EXPECT_DOUBLE_EQ(100.0, progress.value);
    // No IQ index or data file is made, and the tile merge alone brings progress to 100.
    EXPECT_FALSE(fs::exists(get_iqm_path(prep, collection->basename, false)));
    EXPECT_FALSE(fs::exists(get_iqs_path(prep, collection->basename, 0, false)));
}

TEST_F(Tile0MergerTest, InputFolderMustExist) {
    // "file" is a plain file for the not-a-directory case; "missing" is never made. The
    // constructor throws before any processing.
    test::write_file_bytes(dir / "file", "x");
    const struct {
        std::string path, message;
    } cases[] = {
        {(dir / "missing").string(), "Input path " + (dir / "missing").string() + " does not exist"},
        {(dir / "file").string(), "Input path " + (dir / "file").string() + " is not a directory"},
    };
    for (const auto &c : cases) {
        try {
            Tile0Merger merger(c.path, prep, collection);
            ADD_FAILURE() << "constructed on " << c.path;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(c.message, error.what());
        }
    }
}

TEST_F(Tile0MergerTest, DamagedInputsEndTheMergeWithAClearError) {
    struct Case {
        const char *name;
        std::function<void(Tile0MergerTest &)> damage;
        std::string message;
    };
    const Case cases[] = {
        {"a data file that does not open", [](Tile0MergerTest &t) { fs::remove(t.fragmented_zls(0)); },
         "Unable to open fragmented data file"},
        {"a lone tile whose bytes changed",
         [](Tile0MergerTest &t) {
             std::string bytes = test::read_file_bytes(t.fragmented_zls(0));
             bytes[bytes.size() - 5] ^= 0x55; // inside the last tile, (1, 0), which no other pass shares
             test::write_file_bytes(t.fragmented_zls(0), bytes);
         },
         ".zls changed between stage 1 and stage 2 processing."},
        {"a shared tile whose bytes changed",
         [](Tile0MergerTest &t) {
             std::string bytes = test::read_file_bytes(t.fragmented_zls(0));
             bytes[20] ^= 0x55; // inside the first tile, (0, 0), which two passes share
             test::write_file_bytes(t.fragmented_zls(0), bytes);
         },
         ".zls data changed between stage 1 and stage 2 processing."},
        {"an empty index",
         [](Tile0MergerTest &t) {
             test::write_file_bytes(t.fragmented_zlm(), "");
             // The digest of empty bytes is stored so the empty index passes the digest check and
             // the read itself fails.
             t.collection->zlmHash = blake3_hex("", 0);
         },
         "Unable to read anything from file zlm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep);
        collection = test::test_collection(ROWS, COLS);
        test::write_fragmented(
            prep, *collection,
            {full_tile(0, 0, ROWS, COLS), full_tile(0, 0, ROWS, COLS, 5, 2), full_tile(1, 0, ROWS, COLS, 7, 3)});
        c.damage(*this);
        // Only part of the text is matched.
        EXPECT_NE(std::string::npos, expect_failure().find(c.message));
    }
}

// Stage one recorded the digests of its indexes: one that no longer loads as recorded is stage one's to make again.
TEST_F(Tile0MergerTest, AFragmentedIndexThatDoesNotLoadSendsTheJobBackToStageOne) {
    const struct {
        const char *name;
        bool iq;             // the IQ index, else the tile index
        bool gone;           // removed, else cut inside its last record
        std::string message; // part of the error
    } cases[] = {
        {"the tile index cut inside a record", false, false, "during loadFragmentedZLM"},
        {"the tile index gone", false, true, "during loadFragmentedZLM"},
        {"the IQ index cut inside a record", true, false, "during loadFragmentedIQM"},
        {"the IQ index gone", true, true, "during loadFragmentedIQM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_two_keys_with_iq();
        const std::string index = c.iq ? get_iqm_path(prep, collection->basename, true) : fragmented_zlm();
        if (c.gone)
            fs::remove(index);
        else
            fs::resize_file(index, fs::file_size(index) - METADATUM_RECORD_SIZE / 2);
        const auto damage = expect_damage();
        if (!damage)
            continue; // reported by expect_damage; the other cases still run
        // Each case must send the job back to stage one and name the damaged index itself.
        EXPECT_EQ(CHECKPOINT_LEVEL0, damage->restart());
        EXPECT_EQ(index, damage->file());
        EXPECT_NE(std::string::npos, std::string(damage->what()).find(c.message)) << damage->what();
    }
}

// A key that several passes made is decoded to be folded: a pass's tile whose bytes are as stage one recorded them
// but that is no tile of this collection is stage one's to make again.
TEST_F(Tile0MergerTest, ASharedTileThatDoesNotDecodeSendsTheJobBackToStageOne) {
    const struct {
        const char *name;
        std::function<void(Tile0MergerTest &)> write; // two passes' tiles of key (0, 0)
        std::string message;                          // part of the error
    } cases[] = {
        {"tiles of twice the collection's size",
         [](Tile0MergerTest &t) {
             ZLCMetadata larger = *t.collection;
             larger.tileSize = TileSize{2 * COLS, 2 * ROWS};
             test::write_fragmented(t.prep, larger,
                                    {full_tile(0, 0, 2 * ROWS, 2 * COLS), full_tile(0, 0, 2 * ROWS, 2 * COLS, 5, 2)});
             // The collection takes the larger tiles' index digest. They then pass the digest
             // check and fail only when decoded against the collection's 6 × 4 size.
             t.collection->zlmHash = larger.zlmHash;
         },
         "holds a image that is not a PNG of 6 x 4"},
        {"records that are no tile",
         [](Tile0MergerTest &t) {
             // Bytes whose root offset points far past their end, under records that vouch for them.
             const std::string bytes(64, '\xff');
             TileDigest digest{};
             blake3_digest(bytes.data(), bytes.size(), digest.data());
             std::string index;
             for (uint64_t pass = 0; pass < 2; ++pass) {
                 const MetadatumRecord record =
                     metadatum_copy(ZelMetadatum(0, 0, 0, 0, pass * bytes.size(), bytes.size(), 0, digest.data()));
                 index.append(record.begin(), record.end());
             }
             fs::create_directories(fs::path(t.fragmented_zls(0)).parent_path());
             test::write_file_bytes(t.fragmented_zls(0), bytes + bytes);
             test::write_file_bytes(t.fragmented_zlm(), index);
             // The handmade index's digest is stored so the index loads and only decoding fails.
             t.collection->zlmHash = blake3_file_hex(t.fragmented_zlm());
         },
         "is not a tile record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep);
        collection = test::test_collection(ROWS, COLS);
        c.write(*this);
        const auto damage = expect_damage();
        if (!damage)
            continue; // reported by expect_damage; the other cases still run
        EXPECT_EQ(CHECKPOINT_LEVEL0, damage->restart());
        // The data file, not the index, is named as damaged.
        EXPECT_EQ(fragmented_zls(0), damage->file());
        EXPECT_NE(std::string::npos, std::string(damage->what()).find(c.message)) << damage->what();
    }
}

TEST_F(Tile0MergerTest, ResumedMergeRechecksTheFragmentedIndex) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS), full_tile(0, 1, ROWS, COLS)});
    {
        Tile0Merger stopped(prep, prep, collection);
        // Stopping before process leaves a stage-two checkpoint that the next run's digest
        // comparison relies on.
        stopped.request_stop();
        StageProgress progress;
        stopped.process(progress);
    }
    // The fragmented index changed after the checkpoint recorded its digest.
    test::write_file_bytes(fragmented_zlm(), test::read_file_bytes(fragmented_zlm()) + std::string(88, '\0'));
    EXPECT_EQ("Fragmented zlm hash mismatch", expect_failure());
}

TEST_F(Tile0MergerTest, ACheckpointWithoutTheFragmentedDigestNeverMatchesAnUnreadableIndex) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    // A stage-two checkpoint that lost its digest, and a fragmented index that cannot be read any more.
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto empty = builder.CreateString("");
    // A stage-two checkpoint not marked done, whose digest strings are empty.
    const auto stage2 = fb::CreateCheckpointStage2(builder, false, empty, empty);
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_STAGE2, 0, stage2));
    write_checkpoint(prep, collection, builder, get_logger("Stage2"));
    fs::remove(fragmented_zlm());
    // Stage one makes the index again, and its digest with it.
    try {
        test::merge(prep, collection);
        ADD_FAILURE() << "the merge did not fail";
    } catch (const DamagedStageInput &damage) {
        // An empty stored digest is reported as such, so the missing index is never taken as
        // matching it; stage one must remake the index.
        EXPECT_STREQ("Fragmented zlm hash is empty", damage.what());
        EXPECT_EQ(CHECKPOINT_LEVEL0, damage.restart());
        EXPECT_EQ(fragmented_zlm(), damage.file());
    }
}

TEST_F(Tile0MergerTest, ResumedMergeRechecksTheFragmentedIqIndex) {
    collection = test::test_collection(ROWS, COLS, true);
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    test::write_fragmented_iq(prep, *collection, {{0, 0, 0, 0}, {1, 0, 0, 0}});
    {
        Tile0Merger stopped(prep, prep, collection);
        stopped.request_stop();
        StageProgress progress;
        stopped.process(progress);
    }
    const std::string iqm = get_iqm_path(prep, collection->basename, true);
    test::write_file_bytes(iqm, test::read_file_bytes(iqm) + std::string(88, '\0'));
    EXPECT_EQ("Fragmented iqm hash mismatch", expect_failure());
}

TEST_F(Tile0MergerTest, AProcessKilledBetweenDescriptionAndCheckpointResumes) {
    const auto stage1 = [&](const std::string &where) {
        collection = test::test_collection(ROWS, COLS, true);
        // A fixed uuid makes every call describe the same collection, so the reference folder and
        // each rerun can be compared file by file.
        collection->uuid = "01234567-89ab-cdef-0123-456789abcdef";
        test::write_fragmented(
            where, *collection,
            {full_tile(0, 0, ROWS, COLS), full_tile(0, 0, ROWS, COLS, 5, 2), full_tile(1, 0, ROWS, COLS, 7, 3)});
        test::write_fragmented_iq(where, *collection, {{0, 0, 0, 0}, {1, 0, 0, 0}});
        // Stage one's last checkpoint, holding the digests of the index files it finished.
        flatbuffers::FlatBufferBuilder builder(1024);
        const auto zlm_hash = builder.CreateString(collection->zlmHash);
        const auto iqm_hash = builder.CreateString(collection->iqmHash);
        fb::CheckpointLevel0Builder level0(builder);
        level0.add_pass_complete(true);
        level0.add_pass_level(true);
        level0.add_zlm_hash(zlm_hash);
        level0.add_iqm_hash(iqm_hash);
        const auto table = level0.Finish();
        builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVEL0, table));
        write_checkpoint(where, collection, builder, get_logger("Stage2"));
    };
    const std::string reference = (dir / "reference").string();
    stage1(reference);
    test::merge(reference, collection);
    const auto expected = test::folder_bytes(reference);
    for (const int nth : {1, 2}) {
        SCOPED_TRACE("killed at checkpoint " + std::to_string(nth));
        fs::remove_all(prep);
        stage1(prep);
        const ZLCMetadata before = *collection;
        // Runs the merge and ends it at checkpoint nth, between storing the description and
        // writing that checkpoint.
        test::kill_between_description_and_checkpoint(nth, [&] { test::merge(prep, collection); });
        // A restarted Engine knows only what the folder holds.
        collection = test::stored_description(prep, before);
        ASSERT_NO_THROW(test::merge(prep, collection));
        const auto actual = test::folder_bytes(prep);
        for (const auto &[name, bytes] : expected) {
            // Only index and data files are compared; the checkpoint and description may differ
            // from the reference's.
            if (name.find(".zl") != std::string::npos || name.find(".iq") != std::string::npos) {
                EXPECT_TRUE(actual.count(name) && actual.at(name) == bytes) << name << " differs";
            }
        }
        EXPECT_EQ(blake3_file_hex(zlm()), collection->zlmHash);
    }
}

TEST_F(Tile0MergerTest, ACheckpointUnderAnotherKeyIsAnError) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    test::merge(prep, collection);
    // Flipping one key bit leaves the stored checkpoint undecryptable. This is an error, not a
    // fresh start.
    collection->encryption_key[0] ^= 1;
    EXPECT_EQ("Failed to decrypt stage 2 checkpoint", expect_failure());
}

TEST_F(Tile0MergerTest, ADamagedCheckpointIsAnErrorNamingTheFile) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    test::merge(prep, collection);
    const std::string chk = chk_path(prep, collection->basename);
    std::string bytes = test::read_file_bytes(chk);
    // Flips one bit inside the file, so its content no longer matches the stored digest.
    bytes[3] = static_cast<char>(bytes[3] ^ 0x40);
    test::write_file_bytes(chk, bytes);
    EXPECT_EQ("Checkpoint file " + chk + " is damaged: its content does not match its digest", expect_failure());
}

TEST_F(Tile0MergerTest, AnUnreadableCheckpointIsLoggedAndTheMergeStartsAfresh) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    const std::string chk = chk_path(prep, collection->basename);
    // A directory at the checkpoint path can be neither read nor replaced. The failed read is only
    // logged and the merge starts afresh, but renaming its own .tmp checkpoint over that path then
    // fails.
    fs::create_directories(fs::path(chk) / "occupied");
    test::LogCapture log({"Stage2"});
    // The merge starts afresh; its own first checkpoint then cannot take the folder's place either.
    EXPECT_EQ("Failed to rename checkpoint file " + chk + ".tmp to " + chk, expect_failure());
    EXPECT_TRUE(log.contains("[error] Failed to open checkpoint file " + chk + " for reading")) << log.text();
}

TEST_F(Tile0MergerTest, CheckpointsOfOtherStagesAreIgnored) {
    test::write_fragmented(prep, *collection, {full_tile(0, 0, ROWS, COLS)});
    // A stage-one checkpoint is not taken as a stage-two one, so the merge runs and writes its one
    // record.
    save_simple_checkpoint(prep, collection, CHECKPOINT_LEVEL0, get_logger("Stage2"));
    test::merge(prep, collection);
    EXPECT_EQ(1u, merged_records().size());
}

} // namespace
} // namespace zelvane
