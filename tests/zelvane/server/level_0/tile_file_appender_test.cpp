/*
 * Tests TileFileAppender, which appends each record's bytes to numbered data files and starts the
 * next file when a record would pass the size limit. After the bytes it writes a fixed-size index
 * record, built by the caller's callback from the record's placement, and keeps a running BLAKE3
 * digest of the index file. Writes go through a replaceable write function, so the tests can play
 * full disks and short writes and check that a failed record leaves nothing behind. Other tests
 * cover write-behind mode, where append returns at once and flush or wait_written wait for the
 * bytes, and resuming from a checkpoint, which cuts away what was written after it.
 */
#include "zelvane/server/level_0/tile_file_appender.h"

#include "zelvane/common/base/hashing.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Discards all messages, so the failures tested on purpose print nothing.
std::shared_ptr<spdlog::logger> quiet_logger() {
    return std::make_shared<spdlog::logger>("appender_test", std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Index records of this test: the tag byte, then start, size and file number, then the digest.
MetadatumRecord test_record(uint8_t tag, const TilePlacement &placement) {
    // Value-initialised, so bytes 1 to 31 stay zero.
    MetadatumRecord record{};
    record[0] = tag;
    // Native byte order, the same order expect_consistent reads the fields back in.
    std::memcpy(record.data() + 32, &placement.start_byte, 8);
    std::memcpy(record.data() + 40, &placement.size, 8);
    std::memcpy(record.data() + 48, &placement.file_number, 8);
    std::memcpy(record.data() + 56, placement.digest.data(), 32);
    return record;
}

// A per-test folder with the names an appender gets: data files c-<n> and one index file, with
// .zls/.zlm or, for the IQ writer, .iqs/.iqm.
struct Files {
    test::TempDir dir;
    bool iq = false; // the IQ writer's files and names
    std::string data_path(uint64_t n) const {
        return (dir / ("c-" + std::to_string(n) + (iq ? ".iqs" : ".zls"))).string();
    }
    std::string index_path() const { return (dir / (iq ? "c.iqm" : "c.zlm")).string(); }

    // The names pair gives the writer name and index extension that the error messages use. The
    // callback turns a data file number into its path.
    std::unique_ptr<TileFileAppender> open(TileFileOptions options = {}) const {
        return std::make_unique<TileFileAppender>(
            quiet_logger(), iq ? TileFileNames{"IQTileWriter", "iqm"} : TileFileNames{"Tile0Writer", "zlm"},
            [this](uint64_t n) { return data_path(n); }, 0, index_path(), std::move(options));
    }
};

// The callback receives the placement the appender chose (file, start, size, digest) and returns
// the index record to write.
TilePlacement append_bytes(TileFileAppender &appender, const std::string &bytes, uint8_t tag) {
    return appender.append(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                           [tag](const TilePlacement &p) { return test_record(tag, p); });
}

// Every index record names bytes that are on disk with the digest it carries, and the running digest is the
// digest of the index file.
void expect_consistent(const Files &files, const TileFileAppender &appender) {
    const std::string index = test::read_file_bytes(files.index_path());
    // The index must hold only whole records.
    ASSERT_EQ(index.size() % METADATUM_RECORD_SIZE, 0u);
    for (size_t at = 0; at < index.size(); at += METADATUM_RECORD_SIZE) {
        uint64_t start = 0, size = 0;
        uint64_t number = 0;
        std::memcpy(&start, index.data() + at + 32, 8);
        std::memcpy(&size, index.data() + at + 40, 8);
        std::memcpy(&number, index.data() + at + 48, 8);
        const std::string data = test::read_file_bytes(files.data_path(number));
        // The record's span must lie within its data file before its digest is taken.
        ASSERT_LE(start + size, data.size()) << "record " << at / METADATUM_RECORD_SIZE;
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(data.data() + start, size, digest);
        EXPECT_EQ(0, std::memcmp(digest, index.data() + at + 56, DIGEST_SIZE))
            << "record " << at / METADATUM_RECORD_SIZE;
    }
    EXPECT_EQ(appender.meta_hash(), blake3_file_hex(files.index_path()));
    // meta_pos is the index length in bytes.
    EXPECT_EQ(appender.meta_pos(), static_cast<int64_t>(index.size()));
}

// A record stays in the current data file while its end is at most the limit; otherwise it starts
// the next file at byte 0.
TEST(TileFileAppender, RollsOverExactlyAtTheLimit) {
    struct Case {
        uint64_t limit;
        std::vector<uint64_t> numbers; // data file of each of three 100-byte records
        std::vector<uint64_t> starts;
    };
    // With a limit of 300 the three records end at 100, 200 and 300, so all of them fit. With 299
    // or 200 the third would end at 300, so it moves to file 1. With 100 each file holds one
    // record.
    const Case cases[] = {
        {300, {0, 0, 0}, {0, 100, 200}}, // the third record ends exactly at the limit
        {299, {0, 0, 1}, {0, 100, 0}},   // one byte less and it starts the next file
        {200, {0, 0, 1}, {0, 100, 0}},
        {100, {0, 1, 2}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        Files files;
        auto appender = files.open({c.limit, nullptr});
        for (size_t i = 0; i < 3; ++i) {
            const TilePlacement p = append_bytes(*appender, std::string(100, char('a' + i)), uint8_t(i));
            EXPECT_EQ(p.file_number, c.numbers[i]);
            EXPECT_EQ(p.start_byte, c.starts[i]);
            EXPECT_EQ(p.size, 100u);
        }
        EXPECT_EQ(appender->data_file_number(), c.numbers.back());
        EXPECT_EQ(appender->data_path(), files.data_path(c.numbers.back()));
        // data_pos is where the next record would start in the current data file.
        EXPECT_EQ(appender->data_pos(), static_cast<int64_t>(c.starts.back() + 100));
        for (uint64_t n = 0; n <= c.numbers.back(); ++n) {
            EXPECT_LE(fs::file_size(files.data_path(n)), c.limit);
        }
        expect_consistent(files, *appender);
    }
}

// A record of 51 bytes fits in no 50-byte file, so the append throws before writing anything: no
// data file 1 and no index record.
TEST(TileFileAppender, RefusesARecordLargerThanAWholeDataFile) {
    Files files;
    auto appender = files.open({50, nullptr});
    EXPECT_THROW(append_bytes(*appender, std::string(51, 'x'), 0), std::runtime_error);
    EXPECT_FALSE(fs::exists(files.data_path(1)));
    EXPECT_EQ(fs::file_size(files.index_path()), 0u);
}

TEST(TileFileAppender, ANextDataFileThatCannotBeCreatedStopsTheWriter) {
    Files files;
    // Opening file 1 then fails, because a folder stands at its path.
    fs::create_directories(files.data_path(1)); // a folder where the next data file would go
    auto appender = files.open({100, nullptr});
    // 60 bytes fit. The next 60 would end at 120, past the limit of 100, so the appender must open
    // file 1.
    append_bytes(*appender, std::string(60, 'a'), 1);
    try {
        append_bytes(*appender, std::string(60, 'b'), 2);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Faied to open zls file 1 in Tile0Writer after previous grew to the max size");
    }
    // The appender stays on file 1 after the failure and writes no index record for the refused
    // append.
    EXPECT_EQ(appender->data_file_number(), 1u);
    EXPECT_EQ(fs::file_size(files.index_path()), METADATUM_RECORD_SIZE);
    // Later appends keep failing, even ones small enough to fit, and the digest still matches the
    // index file.
    EXPECT_THROW(append_bytes(*appender, std::string(10, 'c'), 3), std::runtime_error);
    EXPECT_EQ(fs::file_size(files.index_path()), METADATUM_RECORD_SIZE);
    EXPECT_EQ(appender->meta_hash(), blake3_file_hex(files.index_path()));
}

// Files left in the folder without a resume are not appended to. The first record starts at byte
// 0, and the old bytes of both files are gone.
TEST(TileFileAppender, LeftoverFilesWithoutCheckpointStartEmpty) {
    Files files;
    test::write_file_bytes(files.data_path(0), std::string(500, 'z'));
    test::write_file_bytes(files.index_path(), std::string(100, 'z'));
    auto appender = files.open();
    const TilePlacement p = append_bytes(*appender, "tile", 1);
    EXPECT_EQ(p.start_byte, 0u);
    EXPECT_EQ(test::read_file_bytes(files.data_path(0)), "tile");
    expect_consistent(files, *appender);
}

// Plays a failing disk: the write call number `fail_call` (0 = first) writes `partial` bytes and every later call
// of that record fails with ENOSPC.
struct FailingDisk {
    int fail_call = -1;
    size_t partial = 0;
    int calls = 0;
    bool failing = false;

    TileFileOptions options() {
        // MAX_DATA_FILE_BYTES is the limit, so no rollover gets in the way.
        return {MAX_DATA_FILE_BYTES, [this](int fd, const void *data, size_t size) -> ssize_t {
                    const int call = calls++;
                    // A short write stores `partial` bytes and makes the next call fail. A partial
                    // of 0, or one not below the size, fails the call outright.
                    if (call == fail_call && partial > 0 && partial < size) {
                        failing = true;
                        return ::write(fd, data, partial);
                    }
                    // The failing flag lasts for one call, so writes succeed again afterwards.
                    if (call == fail_call || failing) {
                        failing = false;
                        errno = ENOSPC;
                        return -1;
                    }
                    return ::write(fd, data, size);
                }};
    }
};

// Failures of the second record's writes, after a first record of 1000 bytes.
struct WriteFailure {
    const char *name;
    int fail_call; // calls alternate: data, index, data, index, ...
    size_t partial;
    const char *message;
};
// Calls 2 and 3 are the second record's data and index writes. Each fails outright or after a
// short write of 300 or 40 bytes.
const WriteFailure WRITE_FAILURES[] = {
    {"data file full", 2, 0, "Failed to write 1000 bytes to zls file"},
    {"short data write", 2, 300, "Failed to write 1000 bytes to zls file"},
    {"index file full", 3, 0, "Failed to write index record to meta file"},
    {"short index write", 3, 40, "Failed to write index record to meta file"},
};

// After each kind of failure the files, positions and digest are those of the first record alone,
// and the next append goes on from there.
TEST(TileFileAppender, FailedWritesLeaveNoRecordBehind) {
    for (const WriteFailure &c : WRITE_FAILURES) {
        SCOPED_TRACE(c.name);
        Files files;
        FailingDisk disk{c.fail_call, c.partial};
        auto appender = files.open(disk.options());
        append_bytes(*appender, std::string(1000, 'a'), 1);
        const std::string hash_before = appender->meta_hash();
        try {
            append_bytes(*appender, std::string(1000, 'b'), 2);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The bytes of a short data write, or the data written before a failed index write, are
        // cut away again.
        EXPECT_EQ(fs::file_size(files.data_path(0)), 1000u);
        EXPECT_EQ(fs::file_size(files.index_path()), METADATUM_RECORD_SIZE);
        EXPECT_EQ(appender->data_pos(), 1000);
        // The digest has not taken in the refused index record.
        EXPECT_EQ(appender->meta_hash(), hash_before);
        expect_consistent(files, *appender);

        // Once the disk has room again the writer goes on where it stood.
        const TilePlacement p = append_bytes(*appender, std::string(1000, 'c'), 3);
        EXPECT_EQ(p.start_byte, 1000u);
        expect_consistent(files, *appender);
    }
}

// The appender checks the index file before each append and refuses when the file is not the one
// it left.
TEST(TileFileAppender, AnIndexFileChangedBehindTheWritersBackFailsTheNextAppend) {
    struct Case {
        const char *name;
        std::function<void(const Files &)> change;
    };
    const Case cases[] = {
        {"bytes appended by another hand",
         [](const Files &f) {
             test::write_file_bytes(f.index_path(), test::read_file_bytes(f.index_path()) + std::string(100, 'x'));
         }},
        {"file replaced",
         [](const Files &f) {
             // The replacement holds the same bytes, yet the next append still fails.
             const std::string bytes = test::read_file_bytes(f.index_path());
             fs::remove(f.index_path());
             test::write_file_bytes(f.index_path(), bytes);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        auto appender = files.open();
        append_bytes(*appender, "first", 1);
        c.change(files);
        try {
            append_bytes(*appender, "second", 2);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            const std::string expected = "Meta file " + files.index_path() + " has hash " +
                                         blake3_file_hex(files.index_path()) + " but expected " + appender->meta_hash();
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// Records of several sizes, some of which start the next data file.
const std::vector<std::string> &mixed_records() {
    // 40 records of 20 to 219 bytes ((i*37) % 200 + 20), built once and shared by the tests below.
    static const std::vector<std::string> records = [] {
        std::vector<std::string> out;
        for (size_t i = 0; i < 40; ++i)
            out.push_back(std::string(20 + (i * 37) % 200, static_cast<char>('a' + i % 26)));
        return out;
    }();
    return records;
}

// The same records written with and without write_behind must give the same placements, digest and
// file bytes.
TEST(TileFileAppender, WritingBehindGivesTheFilesOfWritingAtOnce) {
    Files at_once;
    std::vector<TilePlacement> placed;
    std::string hash;
    {
        auto appender = at_once.open({1000, nullptr});
        for (size_t i = 0; i < mixed_records().size(); ++i)
            placed.push_back(append_bytes(*appender, mixed_records()[i], static_cast<uint8_t>(i)));
        hash = appender->meta_hash();
    }
    // With a 1000-byte limit the records span at least three data files, so rollovers happen in
    // both runs.
    ASSERT_GT(placed.back().file_number, 1u);

    // Closed without a flush: what was queued is written all the same.
    Files behind;
    {
        TileFileOptions options{1000, nullptr};
        options.write_behind = true;
        auto appender = behind.open(options);
        for (size_t i = 0; i < mixed_records().size(); ++i) {
            // Placements and digest are known at append time, before the queued bytes reach the
            // disk.
            const TilePlacement p = append_bytes(*appender, mixed_records()[i], static_cast<uint8_t>(i));
            EXPECT_EQ(p.file_number, placed[i].file_number);
            EXPECT_EQ(p.start_byte, placed[i].start_byte);
            EXPECT_EQ(p.digest, placed[i].digest);
        }
        EXPECT_EQ(appender->meta_hash(), hash);
    }
    EXPECT_EQ(test::read_file_bytes(behind.index_path()), test::read_file_bytes(at_once.index_path()));
    for (uint64_t n = 0; n <= placed.back().file_number; ++n)
        EXPECT_EQ(test::read_file_bytes(behind.data_path(n)), test::read_file_bytes(at_once.data_path(n))) << n;
}

// With write_behind, the failure of the second record surfaces later, at an append or flush. From
// then on every append and flush keeps failing, unlike the synchronous appender above, which goes
// on.
TEST(TileFileAppender, AFailedWriteBehindEndsTheFilesBeforeItsRecord) {
    for (const WriteFailure &c : WRITE_FAILURES) {
        SCOPED_TRACE(c.name);
        Files files;
        FailingDisk disk{c.fail_call, c.partial};
        TileFileOptions options = disk.options();
        options.write_behind = true;
        auto appender = files.open(options);
        append_bytes(*appender, std::string(1000, 'a'), 1);
        const auto expect_failure = [&](const std::function<void()> &call) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        };
        // The failure shows at the next append or flush after the write; nothing queued after it is written.
        expect_failure([&] {
            // Records 2 to 5 are queued. The write of the first of them fails in the background,
            // and none of them is written.
            for (uint8_t tag = 2; tag < 6; ++tag)
                append_bytes(*appender, std::string(1000, static_cast<char>('a' + tag)), tag);
            appender->flush();
        });
        // Data file 0 holds only the first record; the bytes of a short write are cut.
        EXPECT_EQ(test::read_file_bytes(files.data_path(0)), std::string(1000, 'a'));
        EXPECT_EQ(fs::file_size(files.index_path()), METADATUM_RECORD_SIZE);
        // Every later call reports the failure again, and nothing more reaches the index.
        expect_failure([&] { append_bytes(*appender, std::string(10, 'z'), 9); });
        expect_failure([&] { appender->flush(); });
        EXPECT_EQ(fs::file_size(files.index_path()), METADATUM_RECORD_SIZE);
    }
}

TEST(TileFileAppender, AReaderOfARecordWrittenBehindWaitsForItsBytes) {
    Files files;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    TileFileOptions options;
    options.write_behind = true;
    // The write function blocks while `held` is set, so the test decides when a queued record
    // reaches the data file.
    options.write = [&](int fd, const void *data, size_t size) -> ssize_t {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return !held; });
        return ::write(fd, data, size);
    };
    auto appender = files.open(options);
    const TilePlacement first = append_bytes(*appender, std::string(500, 'a'), 1);
    // The first record is on disk before writes are held.
    appender->flush();
    {
        const std::lock_guard lock(mutex);
        held = true;
    }
    // Queued; its write blocks until the releaser clears `held`.
    const TilePlacement second = append_bytes(*appender, std::string(700, 'b'), 2);

    // Bytes already written are there to be read while the next record waits.
    appender->wait_written(0, first.start_byte + first.size);
    std::thread releaser([&] {
        // Leaves a reader that would not wait the time to find the bytes missing; one that waits only waits longer.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            const std::lock_guard lock(mutex);
            held = false;
        }
        released.notify_all();
    });
    // Blocks until the second record's 700 bytes follow, so the file then holds 500 + 700 = 1200
    // bytes.
    appender->wait_written(0, second.start_byte + second.size);
    EXPECT_EQ(fs::file_size(files.data_path(0)), 1200u);
    releaser.join();
    // Flushed before the checks, so nothing is still queued.
    appender->flush();
    expect_consistent(files, *appender);
}

// The values resume takes, read from an appender.
struct Checkpoint {
    std::string data_path;
    uint64_t number;
    uint64_t data_pos;
    uint64_t index_size;
    std::string hash;
};

Checkpoint checkpoint_of(const TileFileAppender &appender) {
    return {appender.data_path(), appender.data_file_number(), static_cast<uint64_t>(appender.data_pos()),
            static_cast<uint64_t>(appender.meta_pos()), appender.meta_hash()};
}

// With a 250-byte limit, 'a' and 'b' fill file 0 to 200 bytes, and 'c' would end at 300, so it
// starts file 1. The checkpoint is therefore file 1 at byte 100 with three index records, and 'd'
// follows at byte 100 of file 1 with a fourth index record.
TEST(TileFileAppender, ResumeCutsWhatACrashLeftAfterTheCheckpoint) {
    Files files;
    Checkpoint saved;
    {
        auto appender = files.open({250, nullptr});
        append_bytes(*appender, std::string(100, 'a'), 1);
        append_bytes(*appender, std::string(100, 'b'), 2);
        append_bytes(*appender, std::string(100, 'c'), 3); // file 1
        saved = checkpoint_of(*appender);
        append_bytes(*appender, std::string(100, 'd'), 4); // written, then the run dies before its checkpoint
    }
    ASSERT_EQ(saved.number, 1u);
    auto appender = files.open({250, nullptr});
    // resume cuts file 1 back to 100 bytes and the index back to three records, restoring the
    // saved digest.
    appender->resume(saved.data_path, saved.number, saved.data_pos, saved.index_size, saved.hash);
    EXPECT_EQ(fs::file_size(files.data_path(1)), 100u);
    EXPECT_EQ(fs::file_size(files.index_path()), 3 * METADATUM_RECORD_SIZE);
    EXPECT_EQ(appender->meta_hash(), saved.hash);
    EXPECT_EQ(fs::file_size(files.data_path(0)), 200u) << "the earlier data file is not touched";

    // The next record takes the place of the lost one.
    const TilePlacement p = append_bytes(*appender, std::string(100, 'e'), 5);
    EXPECT_EQ(p.file_number, 1u);
    EXPECT_EQ(p.start_byte, 100u);
    expect_consistent(files, *appender);
}

// A checkpoint made wrong in one way, and the start of the message a resume from it fails with.
struct SpoiledCheckpoint {
    const char *name;
    std::function<void(Checkpoint &)> spoil;
    const char *message_start;
};

// rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
void expect_resume_fails(Files &files, const Checkpoint &saved, const char *message_start) {
    auto appender = files.open();
    try {
        appender->resume(saved.data_path, saved.number, saved.data_pos, saved.index_size, saved.hash);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind(message_start, 0), 0u) << e.what();
    }
}

TEST(TileFileAppender, ResumeRefusesFilesThatDoNotMatchTheCheckpoint) {
    const SpoiledCheckpoint cases[] = {
        {"index digest differs", [](Checkpoint &c) { c.hash[0] = c.hash[0] == '0' ? '1' : '0'; },
         "Checkpoint file has meta file "},
        {"upper-case digest",
         [](Checkpoint &c) { std::transform(c.hash.begin(), c.hash.end(), c.hash.begin(), ::toupper); },
         "Checkpoint file has meta file "},
        {"data file shorter than the checkpoint", [](Checkpoint &c) { c.data_pos = 10000; },
         "Failed to seek to position 10000 in zls file "},
        {"data file missing", [](Checkpoint &c) { c.data_path += ".gone"; },
         "Failed to open zls file 0 in Tile0Writer"},
    };
    // The digest is compared as text, so one changed hex digit or the same digest in upper case is
    // refused. A data position past the 200-byte file fails the seek, and a renamed data path
    // fails to open.
    for (const SpoiledCheckpoint &c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        Checkpoint saved;
        {
            auto appender = files.open();
            append_bytes(*appender, std::string(100, 'a'), 1);
            saved = checkpoint_of(*appender);
            append_bytes(*appender, std::string(100, 'b'), 2);
        }
        c.spoil(saved);
        expect_resume_fails(files, saved, c.message_start);
        // The resume is refused before anything is cut, so the record after the checkpoint is
        // still in both files.
        EXPECT_EQ(fs::file_size(files.data_path(0)), 200u) << "a refused checkpoint leaves the files as they were";
        EXPECT_EQ(fs::file_size(files.index_path()), 2 * METADATUM_RECORD_SIZE);
    }
}

// The IQ writer's failures name its own files: an IQ data file is never called a zls file.
TEST(TileFileAppender, AnIQWritersMessagesNameIQFiles) {
    // The same spoilt positions and paths, with the IQ names, whose messages say iqs and
    // IQTileWriter.
    const SpoiledCheckpoint cases[] = {
        {"data file shorter than the checkpoint", [](Checkpoint &c) { c.data_pos = 10000; },
         "Failed to seek to position 10000 in iqs file "},
        {"data file missing", [](Checkpoint &c) { c.data_path += ".gone"; },
         "Failed to open iqs file 0 in IQTileWriter"},
    };
    for (const SpoiledCheckpoint &c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        files.iq = true;
        Checkpoint saved;
        {
            auto appender = files.open();
            append_bytes(*appender, std::string(100, 'a'), 1);
            saved = checkpoint_of(*appender);
        }
        c.spoil(saved);
        expect_resume_fails(files, saved, c.message_start);
    }
}

} // namespace
} // namespace zelvane
