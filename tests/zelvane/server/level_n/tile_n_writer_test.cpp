/*
 * Runs TileNWriter, which appends parent tiles to a collection's merged index (zlm) and data files
 * (zls), against real files that the merge leaves in SetUp. Each test calls prepare, which reopens
 * the merged files and returns the level-0 records, then loadCheckpoint, which either resumes a
 * saved pyramid or returns null with the files back at the level-0 tiles, then saveTileToDisk and
 * saveCheckpoint. File opens and writes and the available memory are injected through
 * TileNWriterOptions, so a failure can be forced at a chosen call. Damaged merge output must
 * surface as DamagedStageInput, restarting at the merge stage; other failures raise the stage's
 * own texts.
 */
#include "zelvane/server/level_n/tile_n_writer.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"

#include "leveln_fixtures.h"
#include "support/peak_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::full_tile;

// Every tile here is 4 by 4 pixels; RECORD is the byte size of one index record, so index sizes
// below are counted in records.
constexpr int ROWS = 4;
constexpr int COLS = 4;
constexpr uint64_t RECORD = METADATUM_RECORD_SIZE;

class TileNWriterTest : public ::testing::Test {
public:
    // Writes five fully covered level-0 tiles (ti 0 to 4) as fragments and merges them, which
    // leaves an index, data file 0 and the merge's checkpoint; the exact bytes of the index and
    // data file are kept so tests can restore them or compare with them.
    void SetUp() override {
        test::ensure_engine_loggers();
        fs::create_directories(prep);
        std::vector<test::Level0Tile> tiles;
        for (int64_t ti = 0; ti < 5; ++ti)
            tiles.push_back(full_tile(ti, 0, ROWS, COLS, static_cast<float>(ti), ti + 1));
        test::write_fragmented(prep, *collection, tiles);
        test::merge(prep, collection);
        level0_index = test::read_file_bytes(zlm());
        level0_data = test::read_file_bytes(zls(0));
    }

    std::string zlm() const { return get_zlm_path(prep, collection->basename, false); }
    std::string zls(uint64_t n) const { return get_zls_path(prep, collection->basename, n, false); }

    // Without an injected memory probe the writer sees 8 GB, so the memory check on checkpoints
    // passes unless a test lowers it.
    std::shared_ptr<TileNWriter> writer(TileNWriterOptions options = {}) {
        if (!options.available_ram_gb)
            options.available_ram_gb = [] { return 8.0; };
        return std::make_shared<TileNWriter>(prep, collection, std::move(options));
    }

    // A parent tile of the fixture's size whose pixels are all `value`.
    std::shared_ptr<ZelMetadatum> save(TileNWriter &w, int64_t ti, int64_t tz, uint8_t value) {
        const cv::Mat image(ROWS, COLS, CV_8U, cv::Scalar(value));
        const cv::Mat mask(ROWS, COLS, CV_8U, cv::Scalar(255));
        // The same image goes in twice with a full mask at scale 2 and offset 10; tests read back
        // only the tile's keys, its quantisation and its first pixel.
        return w.saveTileToDisk(image, image, mask, ti, 0, tz, 0, 2.0f, 10.0f);
    }

    // Each test gets a fresh temporary tree, with the merged files under prep inside it.
    test::TempDir dir;
    std::string prep = (dir / "prep").string();
    std::shared_ptr<ZLCMetadata> collection = test::test_collection(ROWS, COLS);
    std::string level0_index;
    std::string level0_data;
};

TEST_F(TileNWriterTest, AppendsParentsAfterTheLevel0Tiles) {
    auto w = writer();
    const auto level0 = w->prepare();
    ASSERT_EQ(5u, level0->size());
    EXPECT_EQ(0, w->cur_file_ind());
    // Appending starts in data file 0, right after the level-0 bytes.
    EXPECT_EQ(static_cast<int64_t>(level0_data.size()), w->cur_file_pos());

    auto remaining = std::make_shared<ZelMetadatumSet>();
    // No stage-3 checkpoint exists, so nothing resumes; the index position is five records, and
    // the running digest matches the file on disk.
    EXPECT_EQ(nullptr, w->loadCheckpoint(remaining, level0));
    EXPECT_EQ(static_cast<int64_t>(5 * RECORD), w->meta_pos());
    EXPECT_EQ(blake3_file_hex(zlm()), w->meta_hash());

    const auto record = save(*w, 1, 1, 77);
    // The first parent lands at the end of the level-0 data, the index grows by one record, and
    // the digest follows the append.
    EXPECT_EQ(level0_data.size(), record->startByte);
    EXPECT_EQ(0u, record->file);
    EXPECT_EQ(6 * RECORD, fs::file_size(zlm()));
    EXPECT_EQ(blake3_file_hex(zlm()), w->meta_hash());

    const ZLSTile *tile = w->getZLSDataFromFile(record);
    EXPECT_EQ(1, tile->ti());
    EXPECT_EQ(1, tile->tz());
    EXPECT_FLOAT_EQ(2.0f, tile->scale());
    EXPECT_FLOAT_EQ(10.0f, tile->offset());
    EXPECT_EQ(77, test::decode_png(tile->image()->data(), tile->image()->size()).at<uint8_t>(0, 0));
    // A level-0 tile reads back through the same handles.
    EXPECT_EQ(2, w->getZLSDataFromFile(*std::next(level0->begin(), 2))->ti());
}

TEST_F(TileNWriterTest, RecordsOfAnEarlierRunWithoutCheckpointAreDropped) {
    {
        // A first run appends two parents and ends without saving a checkpoint, so the merge's
        // checkpoint stays in place.
        auto w = writer();
        auto level0 = w->prepare();
        w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), level0);
        save(*w, 0, 1, 1);
        save(*w, 1, 1, 2);
    }
    test::LogCapture log({"Stage3Writer"});
    auto w = writer();
    const auto level0 = w->prepare();
    EXPECT_EQ(5u, level0->size());
    // prepare reports the two leftover parents at tz 1 by count, but still returns only the five
    // level-0 records.
    EXPECT_TRUE(log.contains("tz=1 fz=0 count=2"));
    // The checkpoint found is the merge's, not a level-N one, so nothing resumes and the leftover
    // parents are cut away.
    EXPECT_EQ(nullptr, w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), level0));
    EXPECT_TRUE(log.contains("Checkpoint is not level N"));
    // The index and the data file end with the level-0 tiles again, and the digest covers exactly them.
    EXPECT_EQ(level0_index, test::read_file_bytes(zlm()));
    EXPECT_EQ(level0_data, test::read_file_bytes(zls(0)));
    EXPECT_EQ(blake3_hex(level0_index.data(), level0_index.size()), w->meta_hash());
    const auto record = save(*w, 0, 1, 3);
    // A new parent takes the place the dropped ones held.
    EXPECT_EQ(level0_data.size(), record->startByte);
}

TEST_F(TileNWriterTest, AnIndexWithoutLevel0TilesIsRefused) {
    // One the merge left no record of: a recorded one would be refused by its digest first.
    fs::remove(chk_path(prep, collection->basename));
    // The index is replaced by a single record at zoom level 1, so prepare finds no level-0 tile,
    // and the expected text names data file -1.
    const ZelMetadatum parent(0, 0, 1, 0, 0, 10, 0, std::array<uint8_t, 32>{}.data());
    const MetadatumRecord bytes = metadatum_copy(parent);
    test::write_file_bytes(zlm(), std::string(bytes.begin(), bytes.end()));
    try {
        writer()->prepare();
        FAIL() << "prepared without level-0 tiles";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ("Failed to open zls file -1 in read/write mode in Stage3Writer prepare", error.what());
    }
}

// Without the merge's record of its index, the index is loaded as it is: one that does not load is the merge's to
// make again, named to the user.
TEST_F(TileNWriterTest, AnUnrecordedIndexThatDoesNotLoadSendsTheJobBackToTheMerge) {
    const struct {
        const char *name;
        std::function<void(TileNWriterTest &)> spoil;
        std::string message; // part of the error
    } cases[] = {
        {"a key recorded twice",
         [](TileNWriterTest &t) { test::write_file_bytes(t.zlm(), t.level0_index + t.level0_index.substr(0, RECORD)); },
         "Duplicate metadatum in " + zlm()},
        {"the index gone", [](TileNWriterTest &t) { fs::remove(t.zlm()); }, "Unable to open " + zlm()},
        {"a folder in the index's place",
         [](TileNWriterTest &t) {
             fs::remove(t.zlm());
             fs::create_directories(t.zlm());
         },
         "Failed to read " + zlm()},
    };
    // Removed once for all cases; each case then rebuilds the index from the saved bytes before
    // spoiling it.
    fs::remove(chk_path(prep, collection->basename));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, because the folder case leaves a directory at the index's path, where a
        // plain write would fail.
        fs::remove_all(zlm());
        test::write_file_bytes(zlm(), level0_index);
        c.spoil(*this);
        try {
            writer()->prepare();
            ADD_FAILURE() << "prepared from an index that does not load";
        } catch (const DamagedStageInput &damage) {
            EXPECT_EQ(CHECKPOINT_STAGE2, damage.restart());
            EXPECT_EQ(zlm(), damage.file());
            EXPECT_NE(std::string(damage.what()).find(c.message), std::string::npos) << damage.what();
        } catch (const std::runtime_error &error) {
            ADD_FAILURE() << "a plain error: " << error.what();
        }
    }
}

// What the merge wrote and recorded (its index's size and digest in its checkpoint) is what the pyramid starts
// from; merged files that are not as the merge left them are the merge's to make again, named to the user.
TEST_F(TileNWriterTest, MergedFilesNotAsTheMergeLeftThemSendTheJobBackToTheMerge) {
    const struct {
        const char *name;
        std::function<void(TileNWriterTest &)> spoil;
        std::string file;    // named as the damaged one
        std::string message; // part of the error
    } cases[] = {
        {"its index zeroed after its first records",
         [](TileNWriterTest &t) {
             // Keeps the first two records and zeroes the rest, so the size is unchanged and the
             // damage shows only in the content.
             test::write_file_bytes(t.zlm(), t.level0_index.substr(0, 2 * RECORD) +
                                                 std::string(t.level0_index.size() - 2 * RECORD, '\0'));
         },
         zlm(), "is not as the merge left it"},
        {"its index cut short", [](TileNWriterTest &t) { fs::resize_file(t.zlm(), 3 * RECORD); }, zlm(),
         "is not as the merge left it"},
        {"its data file cut inside its tiles",
         [](TileNWriterTest &t) { fs::resize_file(t.zls(0), t.level0_data.size() / 2); }, zls(0),
         "Failed to move put pointer to end of stage 1 in zls!"},
        {"its data file gone", [](TileNWriterTest &t) { fs::remove(t.zls(0)); }, zls(0),
         "Failed to open zls file 0 in read/write mode in Stage3Writer prepare"},
    };
    // Both merged files are restored before each spoil, and the merge's checkpoint is left in
    // place.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file_bytes(zlm(), level0_index);
        test::write_file_bytes(zls(0), level0_data);
        c.spoil(*this);
        try {
            writer()->prepare();
            ADD_FAILURE() << "prepared from damaged merged files";
        } catch (const DamagedStageInput &damage) {
            EXPECT_EQ(CHECKPOINT_STAGE2, damage.restart());
            EXPECT_EQ(c.file, damage.file());
            EXPECT_NE(std::string(damage.what()).find(c.message), std::string::npos) << damage.what();
        }
    }
}

TEST_F(TileNWriterTest, ReadsAreCheckedAgainstTheirRecords) {
    auto w = writer();
    const auto level0 = w->prepare();
    const auto first = *level0->begin();
    struct Case {
        const char *name;
        std::shared_ptr<ZelMetadatum> record;
        std::string message;
    };
    // Each record is a copy of the first level-0 record with one field changed: a data file index
    // past the single open file, a start shifted by one byte so the bytes fail verification, a
    // start two bytes before the end, a start past the data-file limit, or a size as large as the
    // limit.
    auto beyond = std::make_shared<ZelMetadatum>(*first);
    beyond->file = 5;
    auto shifted = std::make_shared<ZelMetadatum>(*first);
    shifted->startByte += 1;
    auto past_end = std::make_shared<ZelMetadatum>(*first);
    past_end->startByte = level0_data.size() - 2;
    auto past_limit = std::make_shared<ZelMetadatum>(*first);
    past_limit->startByte = MAX_DATA_FILE_BYTES + 1;
    // Within the limit, but far beyond the file: no buffer of that size may be made for it.
    auto oversized = std::make_shared<ZelMetadatum>(*first);
    oversized->sizeBytes = MAX_DATA_FILE_BYTES;
    const Case cases[] = {
        {"a data file that is not open", beyond,
         "Stage3Writer::getZLSDataFromFile requesting from file (5) beyond what's available (1)"},
        {"bytes that are not the tile's", shifted, "Stage3Writer::getZLSDataFromFile failed to verify chunk."},
        {"bytes past the end", past_end,
         "Stage3Writer::getZLSDataFromFile encountered bad state when trying to read chunk: wrong number of bytes "
         "read"},
        {"a position no data file reaches", past_limit,
         "Stage3Writer::getZLSDataFromFile encountered bad state when trying to seek to chunk: status"},
        {"a size the file does not hold", oversized,
         "Stage3Writer::getZLSDataFromFile encountered bad state when trying to read chunk: wrong number of bytes "
         "read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Peak memory may grow by less than 64 MB per failed read, so the oversized record cannot
        // make the reader allocate the size it claims.
        const double growth_mb = test::peak_rss_growth_mb([&] {
            try {
                w->getZLSDataFromFile(c.record);
                ADD_FAILURE() << "read succeeded";
            } catch (const std::runtime_error &error) {
                EXPECT_EQ(c.message, error.what());
            }
        });
        EXPECT_LT(growth_mb, 64.0);
    }
}

TEST_F(TileNWriterTest, AFullDataFileStaysReadableWhenTheNextStarts) {
    TileNWriterOptions options;
    options.files.max_data_file_bytes = level0_data.size() + 300; // each parent tile is a little over 100 bytes
    auto w = writer(options);
    auto level0 = w->prepare();
    w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), level0);
    std::vector<std::shared_ptr<ZelMetadatum>> records;
    for (int64_t ti = 0; ti < 6; ++ti)
        records.push_back(save(*w, ti, 1, static_cast<uint8_t>(ti)));
    // At least one roll-over to a new data file must happen for the checks below to mean anything.
    ASSERT_GT(records.back()->file, 0u);
    // No tile crosses the limit, and a new data file starts at byte 0 with the next index, never
    // skipping one.
    for (size_t i = 1; i < records.size(); ++i) {
        SCOPED_TRACE(records[i]->to_string());
        EXPECT_LE(records[i]->stopByte, options.files.max_data_file_bytes);
        if (records[i]->file != records[i - 1]->file) {
            EXPECT_EQ(records[i - 1]->file + 1, records[i]->file);
            EXPECT_EQ(0u, records[i]->startByte);
        }
    }
    // Tiles in a filled earlier data file still read back after writing has moved on to the next
    // one.
    for (const auto &record : records)
        EXPECT_EQ(record->ti, w->getZLSDataFromFile(record)->ti());
}

TEST_F(TileNWriterTest, FailedWritesRaiseTheStagesOwnTexts) {
    using Write = std::function<ssize_t(int fd, const void *data, size_t size)>;
    struct Case {
        const char *name;
        Write fail;         // replaces one write; the others go through
        int failing_write;  // 0: the tile's bytes, 1: its index record
        bool roll_over;     // the tile needs the next data file, which cannot be made
        std::string starts; // the message, or its start
        std::string ends;   // and its end
    };
    // Fails as a full disk would, setting ENOSPC and returning -1.
    const Write refuse = [](int, const void *, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    // Says it wrote and wrote nothing.
    const Write pretend = [](int, const void *, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    // The pretend write leaves the data file at the level-0 end, and the message reports that
    // position after " vs ".
    const std::string level0_end = std::to_string(level0_data.size());
    const Case cases[] = {
        {"the tile cannot be written", refuse, 0, false, "Stage3Writer::saveChunkToDisk failed to write to zls file 0",
         ""},
        {"the tile is not on disk after its write", pretend, 0, false,
         "Stage3Writer::saveChunkToDisk failed to ftell after fwrite! ", " vs " + level0_end},
        {"the record cannot be written", refuse, 1, false, "Stage3Writer::saveChunkToDisk failed to write to meta file",
         ""},
        {"the next data file cannot be made",
         {},
         -1,
         true,
         "Failed to touch zls file 1 " + zls(1) + ". It was opened because the previous file got too big",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int writes = 0;
        TileNWriterOptions options;
        // Counts the writes of the save: the one numbered failing_write gets the failing hook and
        // the rest go to ::write; -1 never matches, so the roll-over case writes normally.
        options.files.write = [&](int fd, const void *data, size_t size) -> ssize_t {
            return writes++ == c.failing_write ? c.fail(fd, data, size) : ::write(fd, data, size);
        };
        // The level-0 data plus 50 bytes leaves no room for a parent tile, so the first save needs
        // data file 1.
        if (c.roll_over)
            options.files.max_data_file_bytes = level0_data.size() + 50;
        auto w = writer(options);
        auto existing = w->prepare();
        w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing);
        // A directory created inside data file 1's path after prepare makes that file impossible
        // to create.
        if (c.roll_over)
            fs::create_directories(fs::path(zls(1)) / "occupied");
        try {
            save(*w, 0, 1, 1);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            const std::string what = error.what();
            // rfind from position 0 returns 0 only when the message begins with the expected
            // start.
            EXPECT_EQ(0u, what.rfind(c.starts, 0)) << what;
            EXPECT_TRUE(what.size() >= c.ends.size() &&
                        what.compare(what.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
                << what;
            // An empty end means the whole message must match exactly.
            if (c.ends.empty()) {
                EXPECT_EQ(c.starts, what);
            }
        }
        // Clears the blocking directory so the next case starts without it.
        fs::remove_all(zls(1));
    }
}

TEST_F(TileNWriterTest, FilesThatCannotBeOpenedOrReadEndTheStageWithItsTexts) {
    const std::string chk = chk_path(prep, collection->basename);
    // The merge's checkpoint, read before the stage-3 run below replaces it.
    const std::string stage2_checkpoint = test::read_file_bytes(chk);
    // A checkpoint of a pyramid whose parents went to data file 1.
    TileNWriterOptions rolled;
    rolled.files.max_data_file_bytes = level0_data.size() + 50;
    int64_t meta_size = 0;
    {
        auto w = writer(rolled);
        auto existing = w->prepare();
        w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing);
        save(*w, 0, 1, 1);
        // Checkpoints after one parent in data file 1; meta_size is the index length this
        // checkpoint records.
        w->saveCheckpoint(std::make_shared<ZelMetadatum>(0, 0, 1, 0), ZoomBounds{0, 1, 0, 0}, 3);
        meta_size = w->meta_pos();
    }
    const std::string stage3_checkpoint = test::read_file_bytes(chk);
    const std::string stage3_index = test::read_file_bytes(zlm());
    enum class When { PREPARE, LOAD };
    struct Case {
        const char *name;
        std::string path;   // the file that does not open
        int access;         // for this access mode
        When when;          // from this call on
        std::string before; // the checkpoint in place: "none", "stage2" (the merge's) or "stage3"
        std::string message;
    };
    const Case cases[] = {
        {"the data file to append to", zls(0), O_RDWR, When::PREPARE, "stage2",
         "Failed to open zls file 0 in read/write mode in Stage3Writer prepare"},
        {"the index to append to", zlm(), O_RDWR, When::PREPARE, "stage2",
         "Failed to open zlm file " + zlm() + " for appending in Stage3Writer prepare"},
        {"the index, read without a checkpoint", zlm(), O_RDONLY, When::LOAD, "none",
         "Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - checkpoint not found"},
        {"the index, read after another stage's checkpoint", zlm(), O_RDONLY, When::LOAD, "stage2",
         "Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - checkpoint not stage 3"},
        {"the index, read to resume", zlm(), O_RDONLY, When::LOAD, "stage3",
         "Failed to seek to position " + std::to_string(meta_size) + " in meta file in Stage3Writer::loadCheckpoint"},
        {"the index, opened to resume", zlm(), O_RDWR, When::LOAD, "stage3",
         "Failed to seek to position " + std::to_string(meta_size) + " in meta file in Stage3Writer::loadCheckpoint"},
        {"the data file, opened to resume", zls(1), O_RDWR, When::LOAD, "stage3",
         "Failed to open zls file " + zls(1) + " for read/write during loadCheckpoint"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restores the index and the checkpoint it names; the stage-3 index only goes
        // with the stage-3 checkpoint.
        test::write_file_bytes(zlm(), c.before == "stage3" ? stage3_index : level0_index);
        if (c.before == "none")
            fs::remove(chk);
        else
            test::write_file_bytes(chk, c.before == "stage3" ? stage3_checkpoint : stage2_checkpoint);
        // PREPARE cases refuse from the first open, while LOAD cases let prepare open everything
        // and refuse only from loadCheckpoint on.
        bool refusing = c.when == When::PREPARE;
        TileNWriterOptions options = rolled;
        options.files.open = [&](const std::string &path, int flags) {
            // Compares only the path and the access-mode bits, so extra flags such as creation or
            // appending do not change the match.
            if (refusing && path == c.path && (flags & O_ACCMODE) == c.access) {
                errno = EACCES;
                return -1;
            }
            // Every other open goes through for real with mode 0644.
            return ::open(path.c_str(), flags, 0644);
        };
        try {
            auto w = writer(options);
            auto existing = w->prepare();
            refusing = true;
            w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(c.message, error.what());
        }
    }
}

TEST_F(TileNWriterTest, CheckpointResumesWhereItWasSaved) {
    TileNWriterOptions options;
    options.files.max_data_file_bytes = level0_data.size() + 50; // the level-0 file takes no parent
    auto remaining = std::make_shared<ZelMetadatumSet>();
    std::vector<std::shared_ptr<ZelMetadatum>> saved;
    int64_t meta_size = 0;
    int64_t file_ind = 0;
    int64_t file_pos = 0;
    int64_t ti = 0;
    {
        auto w = writer(options);
        auto existing = w->prepare();
        w->loadCheckpoint(remaining, existing);
        // Saves until the current data file index reaches 3; the cap of 1000 ends the loop only if
        // the writer never rolls over.
        for (; w->cur_file_ind() < 3 && ti < 1000; ++ti)
            saved.push_back(save(*w, ti, 1, static_cast<uint8_t>(ti)));
        // The checkpoint names the last saved tile, zoom bounds and a maximum pile size of 3.
        w->saveCheckpoint(std::make_shared<ZelMetadatum>(ti - 1, 0, 1, 0), ZoomBounds{0, 1, 0, 0}, 3);
        meta_size = w->meta_pos();
        file_ind = w->cur_file_ind();
        file_pos = w->cur_file_pos();
        const std::string index = test::read_file_bytes(zlm());
        // Saving the checkpoint sets the collection's index digest to cover the index up to the
        // checkpoint.
        EXPECT_EQ(blake3_hex(index.data(), static_cast<size_t>(meta_size)), collection->zlmHash);
        // Written after the checkpoint, into a data file of its own too: none of it may survive a resume.
        while (w->cur_file_ind() == file_ind)
            save(*w, ti++, 1, 9);
    }
    ASSERT_EQ(3, file_ind);
    // remaining lists every tile written, before and after the checkpoint; resuming must strike
    // out exactly the checkpointed ones.
    for (int64_t t = 0; t < ti; ++t)
        remaining->insert(std::make_shared<ZelMetadatum>(t, 0, 1, 0));

    auto w = writer(options);
    auto existing = w->prepare();
    const auto checkpoint = w->loadCheckpoint(remaining, existing);
    ASSERT_NE(nullptr, checkpoint);
    EXPECT_EQ(saved.back()->key_text(), checkpoint->last_top_tile->key_text());
    EXPECT_EQ((ZoomBounds{0, 1, 0, 0}), checkpoint->bounds);
    EXPECT_EQ(3u, checkpoint->max_pile_size);
    // Only the tiles written after the checkpoint stay in remaining, and the checkpointed parents
    // join the five level-0 records in existing.
    EXPECT_EQ(static_cast<size_t>(ti) - saved.size(), remaining->size());
    EXPECT_EQ(5 + saved.size(), existing->size());
    EXPECT_EQ(file_ind, w->cur_file_ind());
    EXPECT_EQ(file_pos, w->cur_file_pos());
    // The index and the checkpoint's data file are cut back to the checkpointed sizes, and the
    // data file started after the checkpoint is gone.
    EXPECT_EQ(static_cast<uint64_t>(meta_size), fs::file_size(zlm()));
    EXPECT_EQ(static_cast<uint64_t>(file_pos), fs::file_size(zls(file_ind)));
    EXPECT_FALSE(fs::exists(zls(file_ind + 1)));
    // Tiles of every data file up to the checkpoint's read back, and the next one goes where the checkpoint ended.
    for (const auto &record : saved)
        EXPECT_EQ(record->ti, w->getZLSDataFromFile(record)->ti());
    const auto next = save(*w, ti, 1, 5);
    EXPECT_EQ(static_cast<uint64_t>(file_pos), next->startByte);
    EXPECT_EQ(static_cast<uint64_t>(file_ind), next->file);
}

TEST_F(TileNWriterTest, UnusableCheckpointsStartThePyramidAfresh) {
    struct Case {
        const char *name;
        std::function<void(TileNWriterTest &, const std::string &data_file)> spoil;
        double available_gb;
        std::string line;
    };
    const Case cases[] = {
        {"its data file is gone", [](TileNWriterTest &, const std::string &data) { fs::remove(data); }, 8.0,
         "does not exist"},
        {"its data file is too short",
         [](TileNWriterTest &, const std::string &data) { fs::resize_file(data, fs::file_size(data) - 1); }, 8.0,
         "is too small to have offset"},
        {"its index is too short",
         [](TileNWriterTest &t, const std::string &) { fs::resize_file(t.zlm(), fs::file_size(t.zlm()) - RECORD); },
         8.0, "is too small to have offset"},
        {"its piles need more memory than there is", [](TileNWriterTest &, const std::string &) {}, 1e-9,
         "Checkpoint insatiable: max pile size 3 is too large for available memory 0"},
    };
    // The parent goes to data file 1, so that the checkpoint's data file is not a level-0 one.
    TileNWriterOptions rolled;
    rolled.files.max_data_file_bytes = level0_data.size() + 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data_file;
        {
            auto w = writer(rolled);
            auto existing = w->prepare();
            w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing);
            save(*w, 0, 1, 1);
            w->saveCheckpoint(std::make_shared<ZelMetadatum>(0, 0, 1, 0), ZoomBounds{0, 1, 0, 0}, 3);
            data_file = zls(static_cast<uint64_t>(w->cur_file_ind()));
        }
        // Spoils the files only after the checkpoint has been saved and the writer destroyed.
        c.spoil(*this, data_file);
        TileNWriterOptions options = rolled;
        // Only the memory case lowers the probe; 1e-9 GB shows up as 0 in the logged text.
        options.available_ram_gb = [gb = c.available_gb] { return gb; };
        test::LogCapture log({"Stage3Writer"});
        auto w = writer(options);
        auto existing = w->prepare();
        // Each unusable checkpoint is logged with its reason, and the run starts afresh: no
        // checkpoint, the index back to the level-0 records, and the digest matching it.
        EXPECT_EQ(nullptr, w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing));
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(level0_index, test::read_file_bytes(zlm()));
        EXPECT_EQ(blake3_hex(level0_index.data(), level0_index.size()), w->meta_hash());
    }
}

TEST_F(TileNWriterTest, ADescriptionNewerThanItsCheckpointResumesTheCheckpoint) {
    int64_t meta_size = 0;
    {
        auto w = writer();
        auto existing = w->prepare();
        w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing);
        save(*w, 0, 1, 1);
        w->saveCheckpoint(std::make_shared<ZelMetadatum>(0, 0, 1, 0), ZoomBounds{0, 1, 0, 0}, 3);
        meta_size = w->meta_pos();
        // A second parent after the checkpoint grows the index past meta_size.
        save(*w, 1, 1, 1);
    }
    // As if the description of a later checkpoint had been written and the process had died before the checkpoint.
    const std::string index = test::read_file_bytes(zlm());
    const std::string checkpointed = blake3_hex(index.data(), static_cast<size_t>(meta_size));
    // The description's digest covers the whole index, including the record written after the
    // checkpoint.
    collection->zlmHash = blake3_hex(index.data(), index.size());
    auto w = writer();
    auto existing = w->prepare();
    // The checkpoint still resumes; the index is cut back to it, and the description's digest is
    // replaced by the digest of the checkpointed prefix.
    ASSERT_NE(nullptr, w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing));
    EXPECT_EQ(meta_size, w->meta_pos());
    EXPECT_EQ(checkpointed, collection->zlmHash) << "the description follows the checkpoint it resumes";
    EXPECT_EQ(static_cast<uint64_t>(meta_size), fs::file_size(zlm()));
}

TEST_F(TileNWriterTest, AnOlderCheckpointWithoutDigestIsCheckedAgainstTheDescription) {
    int64_t meta_size = 0;
    int64_t data_pos = 0;
    {
        auto w = writer();
        auto existing = w->prepare();
        w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing);
        save(*w, 0, 1, 1);
        // This run saves no checkpoint; the sizes after one parent are kept so one can be built by
        // hand.
        meta_size = w->meta_pos();
        data_pos = w->cur_file_pos();
    }
    // A checkpoint as written before checkpoints carried the index digest.
    flatbuffers::FlatBufferBuilder builder(1024);
    const fb::CheckpointTileKey key(0, 0, 1, 0);
    const fb::CheckpointZoomBounds zoom(0, 1, 0, 0);
    // The checkpoint carries the resume position and the index size, but no index digest.
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVELN, 0, 0,
                                        fb::CreateCheckpointLevelN(builder, 0, data_pos, meta_size, &key, &zoom, 3)));
    write_checkpoint(prep, collection, builder, get_logger("Stage3Writer"));
    const std::string index = test::read_file_bytes(zlm());
    struct Case {
        const char *name;
        std::string description_hash;
        bool resumes;
    };
    // After this run the index is exactly meta_size long, so a digest of the whole index matches;
    // a digest one record short does not, and resuming must then throw rather than start afresh.
    const Case cases[] = {
        {"the description matches", blake3_hex(index.data(), static_cast<size_t>(meta_size)), true},
        {"the description differs", blake3_hex(index.data(), index.size() - RECORD), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        collection->zlmHash = c.description_hash;
        auto w = writer();
        auto existing = w->prepare();
        try {
            EXPECT_NE(nullptr, w->loadCheckpoint(std::make_shared<ZelMetadatumSet>(), existing));
            EXPECT_TRUE(c.resumes);
        } catch (const std::runtime_error &error) {
            EXPECT_FALSE(c.resumes) << error.what();
            EXPECT_NE(std::string::npos, std::string(error.what()).find("Checkpoint invalid: meta hash"));
        }
    }
}

} // namespace
} // namespace zelvane
