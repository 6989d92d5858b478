#include "zelvane/server/level_n/tiler_n.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/level_n/pyramid_plan.h"

#include "leveln_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>; // ti, fi, tz, fz

constexpr int ROWS = 4;
constexpr int COLS = 4;
constexpr float BIG_BUDGET_GB = 1.0f;
// The budget that holds this many 4 x 4 tiles (144 bytes each) a pile.
float budget_for(uint64_t tiles) {
    return static_cast<float>((static_cast<double>(tiles) + 0.5) * 144e-9);
}
// Many batches, among them piles whose upper levels rest on tiles an earlier batch made.
const float SMALL_BUDGET_GB = budget_for(10);

// Level-0 keys of the fixture: 9 time rows x 5 frequency columns with holes, so that some parents lack a child and
// some lack both.
std::vector<std::pair<int64_t, int64_t>> level0_keys() {
    std::vector<std::pair<int64_t, int64_t>> keys;
    for (int64_t ti = 0; ti <= 8; ++ti)
        for (int64_t fi = 0; fi <= 4; ++fi)
            if ((ti * 3 + fi) % 4 != 0 && !(ti >= 4 && ti <= 5 && fi <= 1))
                keys.push_back({ti, fi});
    return keys;
}

class TilerNTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    // Stage one's output for the fixture keys, merged: the prep folder as stage three finds it.
    void make_level0(const std::string &prep, TileFileOptions options = {}) {
        fs::create_directories(prep);
        std::vector<test::Level0Tile> tiles;
        uint64_t seed = 1;
        for (const auto &[ti, fi] : level0_keys()) {
            tiles.push_back(test::full_tile(ti, fi, ROWS, COLS, static_cast<float>(ti * 10 - fi * 7), seed++));
            // Partial cover, so that the masks of parents vary.
            if (seed % 3 == 0)
                tiles.back().mask.row(0).setTo(0);
        }
        test::write_fragmented(prep, *collection, tiles);
        test::merge(prep, collection, std::move(options));
    }

    // Data files that roll over every few tiles, in both stages.
    static TileFileOptions rolling_files() {
        TileFileOptions files;
        files.max_data_file_bytes = 1500;
        return files;
    }

    // The level-0 set made and merged in the folder "level0" with `files`, and the description after the merge.
    std::pair<fs::path, ZLCMetadata> merged_level0(const TileFileOptions &files) {
        const fs::path level0_dir = dir / "level0";
        make_level0(level0_dir.string(), files);
        return {level0_dir, *collection};
    }

    std::vector<std::shared_ptr<ZelMetadatum>> index(const std::string &prep) const {
        return test::read_index<ZelMetadatum>(get_zlm_path(prep, collection->basename, false));
    }

    std::string tile_bytes(const std::string &prep, const ZelMetadatum &record) const {
        return test::record_bytes(record,
                                  [&](uint64_t n) { return get_zls_path(prep, collection->basename, n, false); });
    }

    void compare_pyramids(const std::string &big, const std::map<Key, std::shared_ptr<ZelMetadatum>> &expected,
                          const std::string &tiny) const;

    void run(const std::string &prep, float budget, TilerNOptions options = {}) {
        TilerN tiler(collection, prep, budget, std::move(options));
        StageProgress progress;
        tiler.process(progress);
    }

    // Stage three on a fresh copy of `level0` in the folder "work" (returned) with `workers`, stopped after tile
    // `stop_after_tile` (0: never) and then resumed with `resume_workers`.
    fs::path run_in_work_copy(const fs::path &level0, const ZLCMetadata &after_merge, float budget,
                              const TileFileOptions &files, size_t workers, uint64_t stop_after_tile,
                              size_t resume_workers) {
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::copy(level0, work, fs::copy_options::recursive);
        collection = std::make_shared<ZLCMetadata>(after_merge);
        TilerNOptions options;
        options.writer.files = files;
        options.workers = workers;
        std::unique_ptr<TilerN> tiler;
        uint64_t seen = 0;
        if (stop_after_tile != 0)
            options.after_tile = [&](const ZelMetadatum &) {
                if (++seen == stop_after_tile)
                    tiler->request_stop();
            };
        tiler = std::make_unique<TilerN>(collection, work.string(), budget, options);
        StageProgress progress;
        tiler->process(progress);
        tiler.reset();
        if (stop_after_tile != 0) {
            EXPECT_LT(progress.value, 100.0);
            options.after_tile = {};
            options.workers = resume_workers;
            run(work.string(), budget, options);
        }
        return work;
    }

    test::MemoryTempDir dir;
    std::shared_ptr<ZLCMetadata> collection = test::test_collection(ROWS, COLS);
};

// Independent of how the stage derives parents: a tile exists exactly when a level-0 tile lies in what it covers.
std::set<Key> expected_pyramid(int64_t max_tz, int64_t max_fz) {
    std::set<Key> keys;
    for (const auto &[ti0, fi0] : level0_keys())
        for (int64_t tz = 0; tz <= max_tz; ++tz)
            for (int64_t fz = 0; fz <= max_fz; ++fz)
                keys.insert({ti0 >> tz, fi0 >> fz, tz, fz});
    return keys;
}

TEST_F(TilerNTest, PyramidHoldsExactlyTheParentsOfTilesWithContent) {
    const std::string prep = (dir / "prep").string();
    make_level0(prep);
    const auto level0 = index(prep);
    {
        TilerN tiler(collection, prep, BIG_BUDGET_GB);
        EXPECT_EQ(2, tiler.max_time_zoom()); // time indices 0..8
        EXPECT_EQ(1, tiler.max_freq_zoom()); // frequency indices 0..4
        StageProgress progress;
        tiler.process(progress);
        EXPECT_DOUBLE_EQ(100.0, progress.value);
        EXPECT_GT(progress.checkpoints.load(), 0u);
    }
    EXPECT_EQ(2, collection->maxTimeZoom);
    EXPECT_EQ(1, collection->maxFreqZoom);

    const auto records = index(prep);
    // Level 0 is left as the merge wrote it; parents follow it.
    for (size_t i = 0; i < level0.size(); ++i)
        EXPECT_EQ(metadatum_copy(*level0[i]), metadatum_copy(*records[i]));
    std::set<Key> keys;
    std::map<Key, std::shared_ptr<ZelMetadatum>> by_key;
    for (const auto &record : records) {
        EXPECT_TRUE(keys.insert({record->ti, record->fi, record->tz, record->fz}).second)
            << "repeated " << record->key_text();
        by_key[{record->ti, record->fi, record->tz, record->fz}] = record;
    }
    EXPECT_EQ(expected_pyramid(2, 1), keys);
    const std::string zlm = get_zlm_path(prep, collection->basename, false);
    EXPECT_EQ(blake3_file_hex(zlm), collection->zlmHash);

    // Each parent covers its children: its dB range holds theirs, and it has cover wherever a child has.
    for (const auto &[key, record] : by_key) {
        const auto [ti, fi, tz, fz] = key;
        if (tz == 0 && fz == 0)
            continue;
        SCOPED_TRACE(record->key_text());
        const std::string bytes = tile_bytes(prep, *record);
        const ZLSTile *parent = GetZLSTile(bytes.data());
        const double parent_lo = -parent->offset() / parent->scale();
        const double parent_hi = (255.0 - parent->offset()) / parent->scale();
        const cv::Mat parent_mask = test::tile_mask(*parent);
        for (int64_t c = 0; c < 2; ++c) {
            const Key child_key = tz >= 1 ? Key{2 * ti + c, fi, tz - 1, fz} : Key{ti, 2 * fi + c, 0, fz - 1};
            if (by_key.count(child_key) == 0)
                continue;
            const std::string child_bytes = tile_bytes(prep, *by_key[child_key]);
            const ZLSTile *child = GetZLSTile(child_bytes.data());
            EXPECT_LE(parent_lo, -child->offset() / child->scale() + 1e-3);
            EXPECT_GE(parent_hi, (255.0 - child->offset()) / child->scale() - 1e-3);
            const cv::Mat child_mask = test::tile_mask(*child);
            for (int r = 0; r < ROWS; ++r) {
                for (int col = 0; col < COLS; ++col) {
                    const int pr = tz >= 1 ? (static_cast<int>(c) * ROWS + r) / 2 : r;
                    const int pc = tz >= 1 ? col : (static_cast<int>(c) * COLS + col) / 2;
                    if (child_mask.at<uint8_t>(r, col) != 0) {
                        EXPECT_NE(0, parent_mask.at<uint8_t>(pr, pc)) << r << "," << col;
                    }
                }
            }
        }
    }
}

TEST_F(TilerNTest, SmallBudgetsBuildTheSamePyramidInManyBatches) {
    const fs::path level0_dir = dir / "level0";
    make_level0(level0_dir.string());
    const auto level0_collection = std::make_shared<ZLCMetadata>(*collection);
    const std::string big = (dir / "big").string();
    fs::copy(level0_dir, big, fs::copy_options::recursive);
    run(big, BIG_BUDGET_GB);
    std::map<Key, std::shared_ptr<ZelMetadatum>> expected;
    for (const auto &r : index(big))
        expected[{r->ti, r->fi, r->tz, r->fz}] = r;

    // Budgets in tiles a pile: the smallest piles only; piles whose upper levels rest on tiles an earlier batch made
    // above their bottom; larger piles still.
    for (const uint64_t tiles : {4u, 10u, 30u}) {
        SCOPED_TRACE(std::to_string(tiles) + " tiles a pile");
        const std::string small = (dir / ("small" + std::to_string(tiles))).string();
        fs::copy(level0_dir, small, fs::copy_options::recursive);
        collection = std::make_shared<ZLCMetadata>(*level0_collection);
        TilerN tiler(collection, small, budget_for(tiles));
        EXPECT_EQ(tiles, tiler.max_tiles_per_chunk());
        StageProgress progress;
        tiler.process(progress);
        EXPECT_GT(progress.checkpoints.load(), 5u);
        compare_pyramids(big, expected, small);
    }
}

void TilerNTest::compare_pyramids(const std::string &big, const std::map<Key, std::shared_ptr<ZelMetadatum>> &expected,
                                  const std::string &tiny) const {
    std::map<Key, std::shared_ptr<ZelMetadatum>> actual;
    for (const auto &r : index(tiny))
        actual[{r->ti, r->fi, r->tz, r->fz}] = r;
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto &[key, record] : expected) {
        ASSERT_EQ(1u, actual.count(key)) << record->key_text();
        SCOPED_TRACE(record->key_text());
        const std::string a_bytes = tile_bytes(big, *record);
        const std::string b_bytes = tile_bytes(tiny, *actual.at(key));
        const ZLSTile *a = GetZLSTile(a_bytes.data());
        const ZLSTile *b = GetZLSTile(b_bytes.data());
        const cv::Mat mask = test::tile_mask(*a);
        EXPECT_TRUE(test::same_mat(mask, test::tile_mask(*b)));
        // A batch that reads back tiles an earlier batch made works from their 8-bit form rather than from the
        // exact power, so where all is covered values may differ by a few quantisation steps. Where cover is missing
        // a decoded tile holds its lowest dB rather than no power, as every decoded tile does.
        const cv::Mat diff = cv::abs(test::tile_db(*a) - test::tile_db(*b));
        double worst = 0;
        cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, mask == 255);
        EXPECT_LE(worst, 3.0 / a->scale());
    }
}

TEST_F(TilerNTest, StopAndResumeAnywhereWritesTheSameFiles) {
    // Data files roll over in both stages, and the budget makes several batches.
    const TileFileOptions files = rolling_files();
    TilerNOptions options;
    options.writer.files = files;

    const auto [level0_dir, after_merge] = merged_level0(files);

    const fs::path reference = dir / "reference";
    fs::copy(level0_dir, reference, fs::copy_options::recursive);
    uint64_t tiles_written = 0;
    uint64_t checkpoints = 0;
    {
        TilerNOptions counting = options;
        counting.after_tile = [&](const ZelMetadatum &) { ++tiles_written; };
        counting.after_checkpoint = [&](uint64_t) { ++checkpoints; };
        run(reference.string(), SMALL_BUDGET_GB, counting);
    }
    const auto expected = test::folder_bytes(reference);
    ASSERT_GT(checkpoints, 5u);
    EXPECT_GT(std::count_if(expected.begin(), expected.end(),
                            [](const auto &file) { return file.first.find(".zls") != std::string::npos; }),
              2);

    // Stop after every tile (mostly in the middle of a pile) and after every checkpoint, then resume.
    struct StopPoint {
        bool at_checkpoint;
        uint64_t count;
    };
    std::vector<StopPoint> stops;
    for (uint64_t n = 1; n < tiles_written; ++n)
        stops.push_back({false, n});
    for (uint64_t n = 1; n < checkpoints; ++n)
        stops.push_back({true, n});
    for (const StopPoint &stop : stops) {
        SCOPED_TRACE((stop.at_checkpoint ? "after checkpoint " : "after tile ") + std::to_string(stop.count));
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::copy(level0_dir, work, fs::copy_options::recursive);
        collection = std::make_shared<ZLCMetadata>(after_merge);
        {
            TilerNOptions stopping = options;
            std::unique_ptr<TilerN> tiler;
            uint64_t seen = 0;
            const auto count = [&] {
                if (++seen == stop.count)
                    tiler->request_stop();
            };
            if (stop.at_checkpoint)
                stopping.after_checkpoint = [&](uint64_t) { count(); };
            else
                stopping.after_tile = [&](const ZelMetadatum &) { count(); };
            tiler = std::make_unique<TilerN>(collection, work.string(), SMALL_BUDGET_GB, stopping);
            StageProgress progress;
            tiler->process(progress);
            EXPECT_LT(progress.value, 100.0);
        }
        run(work.string(), SMALL_BUDGET_GB, options);
        const auto actual = test::folder_bytes(work);
        EXPECT_EQ(expected.size(), actual.size());
        for (const auto &[name, bytes] : expected)
            EXPECT_TRUE(actual.count(name) && actual.at(name) == bytes) << name << " differs";
    }
}

// With workers the tiles are written behind the job thread: a write that fails there still ends the stage with its
// own text, and the next run resumes from the last checkpoint to the files of a run without the failure.
TEST_F(TilerNTest, AFullDiskEndsTheStageAndTheNextRunCompletesIt) {
    const TileFileOptions files = rolling_files();
    const auto [level0_dir, after_merge] = merged_level0(files);
    const auto expected =
        test::folder_bytes(run_in_work_copy(level0_dir, after_merge, SMALL_BUDGET_GB, files, 4, 0, 0));

    for (const int failing_write : {1, 40, 101}) {
        SCOPED_TRACE("write " + std::to_string(failing_write) + " fails");
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::copy(level0_dir, work, fs::copy_options::recursive);
        collection = std::make_shared<ZLCMetadata>(after_merge);
        int writes = 0;
        TilerNOptions failing;
        failing.writer.files = files;
        failing.writer.files.write = [&](int fd, const void *data, size_t size) -> ssize_t {
            if (++writes == failing_write) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, size);
        };
        failing.workers = 4;
        try {
            run(work.string(), SMALL_BUDGET_GB, failing);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(0u, std::string(error.what()).rfind("Stage3Writer::saveChunkToDisk failed to write to ", 0))
                << error.what();
        }
        TilerNOptions options;
        options.writer.files = files;
        options.workers = 4;
        run(work.string(), SMALL_BUDGET_GB, options);
        EXPECT_EQ(expected, test::folder_bytes(work));
    }
}

TEST_F(TilerNTest, AProcessKilledBetweenDescriptionAndCheckpointResumes) {
    const TileFileOptions files = rolling_files();
    TilerNOptions options;
    options.writer.files = files;
    collection->uuid = "01234567-89ab-cdef-0123-456789abcdef"; // a description without one does not load
    const auto [level0_dir, after_merge] = merged_level0(files);

    const fs::path reference = dir / "reference";
    fs::copy(level0_dir, reference, fs::copy_options::recursive);
    uint64_t checkpoints = 0;
    {
        TilerNOptions counting = options;
        counting.after_checkpoint = [&](uint64_t) { ++checkpoints; };
        run(reference.string(), SMALL_BUDGET_GB, counting);
    }
    ASSERT_GT(checkpoints, 3u);
    const auto expected = test::folder_bytes(reference);
    for (const int nth : {1, 2, static_cast<int>(checkpoints)}) {
        SCOPED_TRACE("killed at checkpoint " + std::to_string(nth));
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::copy(level0_dir, work, fs::copy_options::recursive);
        collection = std::make_shared<ZLCMetadata>(after_merge);
        test::kill_between_description_and_checkpoint(nth, [&] { run(work.string(), SMALL_BUDGET_GB, options); });
        // A restarted Engine knows only what the folder holds.
        collection = test::stored_description(work.string(), after_merge);
        ASSERT_NO_THROW(run(work.string(), SMALL_BUDGET_GB, options));
        const auto actual = test::folder_bytes(work);
        for (const auto &[name, bytes] : expected) {
            if (name.find(".zls") != std::string::npos || name.find(".zlm") != std::string::npos) {
                EXPECT_TRUE(actual.count(name) && actual.at(name) == bytes) << name << " differs";
            }
        }
        EXPECT_EQ(blake3_file_hex(get_zlm_path(work.string(), collection->basename, false)), collection->zlmHash);
    }
}

TEST_F(TilerNTest, AFinishedStageWritesNothingMore) {
    const std::string prep = (dir / "prep").string();
    make_level0(prep);
    run(prep, BIG_BUDGET_GB);
    const auto before = test::folder_bytes(prep);
    TilerNOptions options;
    uint64_t tiles = 0;
    options.after_tile = [&](const ZelMetadatum &) { ++tiles; };
    TilerN again(collection, prep, BIG_BUDGET_GB, options);
    StageProgress progress;
    again.process(progress);
    EXPECT_EQ(0u, tiles);
    EXPECT_EQ(0u, progress.checkpoints.load());
    EXPECT_EQ(before, test::folder_bytes(prep));
}

TEST_F(TilerNTest, ANarrowCollectionHasNoPyramid) {
    // Level-0 indices spanning two tiles on each axis give zoom limits 0: nothing to build.
    const std::string prep = (dir / "prep").string();
    fs::create_directories(prep);
    test::write_fragmented(prep, *collection,
                           {test::full_tile(0, 0, ROWS, COLS), test::full_tile(1, 1, ROWS, COLS, 3, 2)});
    test::merge(prep, collection);
    collection->maxTimeZoom = 7;
    const auto before = test::folder_bytes(prep);
    run(prep, BIG_BUDGET_GB);
    EXPECT_EQ(0, collection->maxTimeZoom);
    EXPECT_EQ(0, collection->maxFreqZoom);
    EXPECT_EQ(before, test::folder_bytes(prep));
}

TEST_F(TilerNTest, BudgetAlwaysHoldsTwoTiles) {
    const std::string prep = (dir / "prep").string();
    make_level0(prep);
    EXPECT_EQ(2u, TilerN(collection, prep, 1e-12f).max_tiles_per_chunk());
    // 1 GB of 4 x 4 tiles at 9 bytes a pixel.
    EXPECT_EQ(static_cast<uint64_t>(1e9 / 144.0), TilerN(collection, prep, 1.0f).max_tiles_per_chunk());
}

TEST_F(TilerNTest, BudgetFromTheConfigurationStaysWithinEightyPercentOfTheMemory) {
    const std::string prep = (dir / "prep").string();
    make_level0(prep);
    const test::ScopedEnv share("ZELVANE_SHARE", (dir / "share").string());
    Config::create_instance();
    struct Case {
        const char *name;
        int32_t method;
        float limit;
        uint64_t tiles; // of 144 bytes, from 10 GB available
        const char *error;
    };
    const Case cases[] = {
        {"90 % used is capped at 80 %", 0, 90.0f, static_cast<uint64_t>(8e9 / 144), nullptr},
        {"70 % free", 1, 70.0f, static_cast<uint64_t>(3e9 / 144), nullptr},
        {"2 GB used", 2, 2.0f, static_cast<uint64_t>(2e9 / 144), nullptr},
        {"12 GB free of 10", 3, 12.0f, 0, "Not enough memory available"},
        {"an unknown method", 4, 1.0f, 0, "Invalid memory limit method"},
    };
    TilerNOptions options;
    options.writer.available_ram_gb = [] { return 10.0; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config::update([&](ConfigStruct &config) {
            config.server_engine_memory_limit_method = c.method;
            config.server_engine_memory_limit = c.limit;
        });
        try {
            TilerN tiler(collection, prep, -1.0f, options);
            EXPECT_EQ(nullptr, c.error);
            // The budget is single precision: allow its rounding.
            EXPECT_NEAR(static_cast<double>(c.tiles), static_cast<double>(tiler.max_tiles_per_chunk()),
                        static_cast<double>(c.tiles) * 1e-6);
        } catch (const std::runtime_error &error) {
            ASSERT_NE(nullptr, c.error) << error.what();
            EXPECT_STREQ(c.error, error.what());
        }
    }
    Config::release_instance();
}

TEST_F(TilerNTest, DirectoryMustExist) {
    test::write_file_bytes(dir / "file", "x");
    const struct {
        std::string path, message;
    } cases[] = {
        {(dir / "missing").string(), "Output path " + (dir / "missing").string() + " does not exist"},
        {(dir / "file").string(), "Input path " + (dir / "file").string() + " is not a directory"},
    };
    for (const auto &c : cases) {
        try {
            TilerN tiler(collection, c.path, BIG_BUDGET_GB);
            ADD_FAILURE() << "constructed on " << c.path;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(c.message, error.what());
        }
    }
}

TEST_F(TilerNTest, ADamagedLevel0TileEndsTheStage) {
    // The tile is decoded on a worker or on the job thread; the stage ends with its message either way.
    for (const size_t workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        const std::string prep = (dir / ("prep" + std::to_string(workers))).string();
        collection = test::test_collection(ROWS, COLS);
        make_level0(prep);
        const std::string zls = get_zls_path(prep, collection->basename, 0, false);
        std::string bytes = test::read_file_bytes(zls);
        bytes[30] ^= 0x5a;
        test::write_file_bytes(zls, bytes);
        TilerNOptions options;
        options.workers = workers;
        TilerN tiler(collection, prep, BIG_BUDGET_GB, options);
        StageProgress progress;
        try {
            tiler.process(progress);
            FAIL() << "a tile that does not match its digest was used";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ("Stage3Writer::getZLSDataFromFile failed to verify chunk.", error.what());
        }
    }
}

TEST_F(TilerNTest, EveryWorkerCountWritesTheFilesOfOneWorkerAlsoAcrossStops) {
    const TileFileOptions files = rolling_files();
    const auto [level0_dir, after_merge] = merged_level0(files);
    struct Case {
        size_t workers;
        size_t resume_workers; // 0: no stop
        uint64_t stop_after_tile;
    };
    std::map<std::string, std::string> reference;
    for (const Case c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{8, 0, 0}, Case{8, 1, 7}, Case{1, 8, 30}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, stopped after tile " << c.stop_after_tile
                                        << ", resumed with " << c.resume_workers);
        const fs::path work = run_in_work_copy(level0_dir, after_merge, SMALL_BUDGET_GB, files, c.workers,
                                               c.stop_after_tile, c.resume_workers);
        if (reference.empty()) {
            reference = test::folder_bytes(work);
            continue;
        }
        EXPECT_EQ(reference, test::folder_bytes(work));
    }
}

// The digests of every file the stage leaves, as the single-threaded stage wrote them before the work was spread over
// workers: any worker count, with stops or without, must keep writing exactly these bytes. (They cover the bytes of
// the PNG encoding too, so they change with the encoder's settings, not with the pixels alone.)
TEST_F(TilerNTest, WritesTheFilesOfTheSingleThreadedStage) {
    const TileFileOptions files = rolling_files();
    const auto [level0_dir, after_merge] = merged_level0(files);
    struct Case {
        float budget;
        size_t workers;
        uint64_t stop_after_tile; // 0: no stop; then resumed with 1 worker
        std::string digests;
    };
    const std::string small = "a0586011f8bc2850c445d56e9bc9e5d9f7859a4ff25da9757cdaa3d9eade44be";
    const std::string big = "4b0df89ddb516fd322fd779c7681e27540193f8616e07dcc358e853b6d36f198";
    for (const Case &c :
         {Case{SMALL_BUDGET_GB, 1, 0, small}, Case{SMALL_BUDGET_GB, 8, 0, small}, Case{SMALL_BUDGET_GB, 8, 11, small},
          Case{BIG_BUDGET_GB, 1, 0, big}, Case{BIG_BUDGET_GB, 8, 0, big}, Case{BIG_BUDGET_GB, 3, 20, big}}) {
        SCOPED_TRACE(testing::Message() << c.budget << " GB, " << c.workers << " workers, stop after tile "
                                        << c.stop_after_tile);
        const fs::path work =
            run_in_work_copy(level0_dir, after_merge, c.budget, files, c.workers, c.stop_after_tile, 1);
        std::string digests;
        for (const auto &[name, bytes] : test::folder_bytes(work))
            digests += name + " " + blake3_hex(bytes.data(), bytes.size()) + "\n";
        EXPECT_EQ(c.digests, blake3_hex(digests.data(), digests.size())) << digests;
    }
}

} // namespace
} // namespace zelvane
