// The encrypted job checkpoint: every stage's form, reading back, and what happens to bad or missing files.
#include "zelvane/server/engine/checkpoint_file.h"

#include "support/capture_logger.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/engine_file_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Each call makes a new key and IV, so two collections from it cannot read each other's files;
// EXPECT rather than ASSERT because gtest's ASSERT needs a void function.
std::shared_ptr<ZLCMetadata> keyed_collection() {
    auto c = make_zlc_metadata({{"a.raw", "00112233445566778899aabbccddeeff"}}, false, false, false, 0, 1024, 512,
                               TileSize{256, 128}, 3000.0, 1.5);
    EXPECT_TRUE(generate_key_iv(c->encryption_key.data(), c->encryption_iv.data()));
    return c;
}

// CheckField is true only when the vtable has an entry for the field, which tells a written value
// apart from a default that flatbuffers leave out.
bool stored(const void *table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table *>(table)->CheckField(field);
}

class CheckpointFileTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    test::CaptureLogger log;
    // The "prep" folder is never made by the fixture, so the first write in a test must create it.
    std::string dir = (tmp / "prep").string();
    std::shared_ptr<ZLCMetadata> collection = keyed_collection();
    // The checkpoint path is derived from the basename; it ends in ".chk", as the directory
    // listing below shows.
    std::string path() const { return chk_path(dir, collection->basename); }
};

TEST_F(CheckpointFileTest, EveryStageRoundTripsWithOnlyItsOwnTable) {
    using Build = std::function<void(flatbuffers::FlatBufferBuilder &)>;
    const struct {
        int8_t stage;
        Build build; // empty: save_simple_checkpoint
        std::function<void(const fb::Checkpoint *)> check;
    } cases[] = {
        {CHECKPOINT_KEY_CREATED, {}, [](const fb::Checkpoint *) {}},
        {CHECKPOINT_RESERVED, {}, [](const fb::Checkpoint *) {}},
        {CHECKPOINT_LEVEL0,
         [](flatbuffers::FlatBufferBuilder &b) {
             const auto l0 = fb::CreateCheckpointLevel0(b, false, 3);
             // CreateCheckpoint's arguments are the stage, then the level0, stage2 and levelN
             // tables in that order, so a zero skips a slot.
             b.Finish(fb::CreateCheckpoint(b, CHECKPOINT_LEVEL0, l0));
         },
         [](const fb::Checkpoint *root) {
             ASSERT_NE(root->level0(), nullptr);
             EXPECT_EQ(root->level0()->pass_index(), 3u);
             EXPECT_FALSE(stored(root, fb::Checkpoint::VT_STAGE)) << "stage 0 is the default and not stored";
         }},
        {CHECKPOINT_STAGE2,
         [](flatbuffers::FlatBufferBuilder &b) {
             const auto s2 = fb::CreateCheckpointStage2Direct(b, true, "zlm", "");
             b.Finish(fb::CreateCheckpoint(b, CHECKPOINT_STAGE2, 0, s2));
         },
         [](const fb::Checkpoint *root) {
             ASSERT_NE(root->stage2(), nullptr);
             EXPECT_TRUE(root->stage2()->done());
             EXPECT_EQ(root->stage2()->zlm_hash()->str(), "zlm");
             // An empty hash is still stored as a string and reads back as "", not as null.
             EXPECT_EQ(root->stage2()->iqm_hash()->str(), "");
         }},
        {CHECKPOINT_LEVELN,
         [](flatbuffers::FlatBufferBuilder &b) {
             // The fourth field of the key is fz, so fz() reads 4; likewise the fourth bound is
             // fz_max, so it reads 6.
             const fb::CheckpointTileKey key(1, 2, 3, 4);
             const fb::CheckpointZoomBounds bounds(0, 5, 0, 6);
             const auto ln = fb::CreateCheckpointLevelN(b, 2, 4096, 880, &key, &bounds, 21);
             b.Finish(fb::CreateCheckpoint(b, CHECKPOINT_LEVELN, 0, 0, ln));
         },
         [](const fb::Checkpoint *root) {
             ASSERT_NE(root->levelN(), nullptr);
             EXPECT_EQ(root->levelN()->meta_size(), 880);
             EXPECT_EQ(root->levelN()->last_top_tile()->fz(), 4);
             EXPECT_EQ(root->levelN()->zoom_bounds()->fz_max(), 6);
             EXPECT_EQ(root->levelN()->max_pile_size(), 21u);
         }},
    };
    for (const auto &c : cases) {
        if (c.build) {
            flatbuffers::FlatBufferBuilder builder(1024);
            c.build(builder);
            // write_checkpoint encrypts and stores the builder's finished buffer.
            write_checkpoint(dir, collection, builder, log.logger());
        } else {
            save_simple_checkpoint(dir, collection, c.stage, log.logger());
        }
        std::vector<uint8_t> buffer;
        // The decrypted bytes live in `buffer` and `root` points into them, so `buffer` must
        // outlive every use of `root`.
        const fb::Checkpoint *root = read_checkpoint(dir, collection, buffer, log.logger());
        ASSERT_NE(root, nullptr) << int(c.stage);
        EXPECT_EQ(root->stage(), c.stage);
        EXPECT_EQ(root->level0() != nullptr, c.stage == CHECKPOINT_LEVEL0) << int(c.stage);
        EXPECT_EQ(root->stage2() != nullptr, c.stage == CHECKPOINT_STAGE2) << int(c.stage);
        EXPECT_EQ(root->levelN() != nullptr, c.stage == CHECKPOINT_LEVELN) << int(c.stage);
        // No simple stage carries a finalize table; only save_finalize_checkpoint writes one.
        EXPECT_EQ(root->finalize(), nullptr) << int(c.stage);
        c.check(root);
    }
}

TEST_F(CheckpointFileTest, FinalizeAlwaysCarriesItsTableEvenAtStepZero) {
    // Each step overwrites the same file, and each is read back before the next is saved.
    for (const uint8_t step : {FINALIZE_STARTED, FINALIZE_PUBLISHED, FINALIZE_CLEANED}) {
        save_finalize_checkpoint(dir, collection, step, log.logger());
        std::vector<uint8_t> buffer;
        const fb::Checkpoint *root = read_checkpoint(dir, collection, buffer, log.logger());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->stage(), CHECKPOINT_FINALIZE);
        ASSERT_NE(root->finalize(), nullptr) << int(step);
        EXPECT_EQ(root->finalize()->step(), step);
        // The step value is left out of the vtable when it is zero, yet the finalize table itself
        // is always present, so a reader can still tell the finalize stage at step zero.
        EXPECT_EQ(stored(root->finalize(), fb::CheckpointFinalize::VT_STEP), step != 0);
    }
    EXPECT_TRUE(log.contains("[debug] save_finalize_checkpoint start"));
    EXPECT_TRUE(log.contains("[debug] save_finalize_checkpoint complete"));
}

TEST_F(CheckpointFileTest, FileIsCiphertextOnlyAndRewritesLeaveOneFile) {
    save_simple_checkpoint(dir, collection, CHECKPOINT_KEY_CREATED, log.logger());
    // Saving twice leaves one file and no ".tmp" leftover, since each write replaces the previous
    // one.
    save_simple_checkpoint(dir, collection, CHECKPOINT_KEY_CREATED, log.logger());
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{collection->basename + ".chk"});
    // A size that is a whole number of 16-byte blocks fits a block cipher's padded output.
    EXPECT_EQ(fs::file_size(path()) % 16, 0u);

    // Clear: the root offset, then a vtable; the stored form must not be it.
    flatbuffers::FlatBufferBuilder clear(1024);
    clear.Finish(fb::CreateCheckpoint(clear, CHECKPOINT_KEY_CREATED));
    EXPECT_NE(test::read_file_bytes(path()).substr(0, 4),
              std::string(reinterpret_cast<const char *>(clear.GetBufferPointer()), 4));
}

TEST_F(CheckpointFileTest, AbsentOrEmptyFilesReadAsNoCheckpoint) {
    std::vector<uint8_t> buffer;
    // A missing file is a warning and a null result, not an exception.
    EXPECT_EQ(read_checkpoint(dir, collection, buffer, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("[warning] Checkpoint file " + path() + " does not exist"));

    // The folder is made by hand here because no write has created it yet.
    fs::create_directories(dir);
    test::write_file_bytes(path(), "");
    EXPECT_EQ(read_checkpoint(dir, collection, buffer, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("[warning] File " + path() + " is empty")) << "not a decryption error";
}

TEST_F(CheckpointFileTest, AFolderInPlaceOfTheFileReadsAsNoCheckpoint) {
    // A folder opens for reading and may report an enormous size; it must not become a huge buffer.
    fs::create_directories(path());
    std::vector<uint8_t> buffer;
    EXPECT_EQ(read_checkpoint(dir, collection, buffer, log.logger()), nullptr);
    // The folder is refused at open time rather than being read.
    EXPECT_TRUE(log.contains("[warning] Failed to open " + path() + " for reading")) << log.text();
}

TEST_F(CheckpointFileTest, AnotherCollectionsKeyCannotReadIt) {
    save_simple_checkpoint(dir, collection, CHECKPOINT_KEY_CREATED, log.logger());
    auto stranger = keyed_collection();
    // Sharing the basename gives the same path, so only the key and IV differ from the writer's.
    stranger->basename = collection->basename;
    std::vector<uint8_t> buffer;
    // Either ending is accepted: decryption throws, or it succeeds by chance and the verifier
    // returns null.
    try {
        const fb::Checkpoint *root = read_checkpoint(dir, stranger, buffer, log.logger());
        // Rarely the padding survives a wrong key; the verifier must then refuse the garbage.
        EXPECT_EQ(root, nullptr);
        EXPECT_TRUE(log.contains("[warning] Failed to verify checkpoint file " + path()));
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Failed to decrypt checkpoint file");
    }
}

// Each plaintext is encrypted with the right key and no digest, so decryption succeeds and only
// the flatbuffer verifier can refuse it.
TEST_F(CheckpointFileTest, DecryptedBufferThatIsNotACheckpointIsRefused) {
    const struct {
        const char *what;
        std::vector<uint8_t> plain;
    } cases[] = {
        {"shorter than 12 bytes", {4, 0, 0, 0, 1, 2, 3, 4}},
        {"root offset outside the buffer", std::vector<uint8_t>{0xf0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"random bytes", std::vector<uint8_t>(200, 0xa5)},
    };
    fs::create_directories(dir);
    for (const auto &c : cases) {
        std::vector<uint8_t> cipher;
        ASSERT_TRUE(encrypt_buffer(c.plain, collection->encryption_key.data(), collection->encryption_iv.data(), cipher,
                                   log.logger()));
        // Each case overwrites the file left by the one before.
        test::write_file_bytes(path(), std::string(cipher.begin(), cipher.end()));
        std::vector<uint8_t> buffer;
        EXPECT_EQ(read_checkpoint(dir, collection, buffer, log.logger()), nullptr) << c.what;
    }
    EXPECT_TRUE(log.contains("[warning] Failed to verify checkpoint file " + path()));
}

// A level-N checkpoint whose keys and positions a damaged byte would turn into nonsense.
void build_level_n(flatbuffers::FlatBufferBuilder &builder) {
    const fb::CheckpointTileKey key(11, 12, 3, 4);
    const fb::CheckpointZoomBounds bounds(0, 5, 0, 6);
    // A 64-character hash string adds a large readable span to the ciphertext for the damage test
    // below.
    const auto hash = builder.CreateString(std::string(64, 'a'));
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVELN, 0, 0,
                                        fb::CreateCheckpointLevelN(builder, 2, 4096, 880, &key, &bounds, 21, 0, hash)));
}

TEST_F(CheckpointFileTest, ADamagedByteIsNeverTakenForState) {
    flatbuffers::FlatBufferBuilder builder(1024);
    build_level_n(builder);
    // The clear buffer is kept so that any file that still reads can be compared with what was
    // written.
    const std::vector<uint8_t> content(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    write_checkpoint(dir, collection, builder, log.logger());
    const std::string intact = test::read_file_bytes(path());
    int refused = 0;
    // Every byte of the stored file is damaged in turn, one at a time, with the intact file as the
    // starting point each time.
    for (size_t at = 0; at < intact.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string damaged = intact;
        // XOR with 0x10 flips one bit of that byte.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        test::write_file_bytes(path(), damaged);
        std::vector<uint8_t> buffer;
        try {
            // Only damage confined to the stored digest and its mark is read, and the content is then as written.
            if (read_checkpoint(dir, collection, buffer, log.logger()) != nullptr) {
                // The buffer may hold more than the flatbuffer, so only its leading content.size()
                // bytes are compared.
                ASSERT_GE(buffer.size(), content.size());
                EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
            }
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            // A damaged file must be refused by one of these two errors; returning null or other
            // state would fail the check.
            EXPECT_TRUE(what == "Failed to decrypt checkpoint file" ||
                        what == "Checkpoint file " + path() + " is damaged: its content does not match its digest")
                << what;
            ++refused;
        }
    }
    // More than half of all positions must raise an error rather than being read, so the digest
    // check and decryption together catch most damage.
    EXPECT_GT(refused, static_cast<int>(intact.size()) / 2);
    std::string first_block = intact;
    // A flip in the very first byte must be caught by the digest check in particular and must
    // throw, not return null.
    first_block[0] = static_cast<char>(first_block[0] ^ 0x01);
    test::write_file_bytes(path(), first_block);
    std::vector<uint8_t> buffer;
    try {
        read_checkpoint(dir, collection, buffer, log.logger());
        FAIL() << "a damaged first block was read";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Checkpoint file " + path() + " is damaged: its content does not match its digest");
    }
    // The digest failure is also logged as an error, not only thrown.
    EXPECT_TRUE(log.contains("[error] Checkpoint file " + path() + " is damaged")) << log.text();
}

TEST_F(CheckpointFileTest, AFileWrittenWithoutDigestReadsAsBefore) {
    flatbuffers::FlatBufferBuilder builder(1024);
    build_level_n(builder);
    const std::vector<uint8_t> plain(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(encrypt_buffer(plain, collection->encryption_key.data(), collection->encryption_iv.data(), cipher,
                               log.logger()));
    fs::create_directories(dir);
    // Encrypting the plain flatbuffer with no digest gives the form written before digests were
    // added to the file.
    test::write_file_bytes(path(), std::string(cipher.begin(), cipher.end()));
    std::vector<uint8_t> buffer;
    const fb::Checkpoint *root = read_checkpoint(dir, collection, buffer, log.logger());
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->levelN(), nullptr);
    EXPECT_EQ(root->levelN()->last_top_tile()->ti(), 11);
    EXPECT_EQ(root->levelN()->meta_size(), 880);
    // The buffer equals the plaintext exactly, so nothing is added when no digest is present.
    EXPECT_EQ(buffer, plain);
}

TEST_F(CheckpointFileTest, FailedWritesKeepThePreviousCheckpointAndThrow) {
    save_finalize_checkpoint(dir, collection, FINALIZE_PUBLISHED, log.logger());
    const std::string before = test::read_file_bytes(path());
    const struct {
        const char *what;
        std::function<void()> prepare, undo;
        std::string message;
    } cases[] = {
        {"disk full", [] {}, [] {}, "Failed to write checkpoint file " + path() + ".tmp"},
        {"temporary file cannot be made", [&] { fs::create_directory(path() + ".tmp"); },
         [&] { fs::remove(path() + ".tmp"); }, "Failed to open checkpoint file " + path() + ".tmp for writing"},
    };
    for (const auto &c : cases) {
        c.prepare();
        try {
            // Large enough that the stored form cannot fit in the limit below.
            flatbuffers::FlatBufferBuilder builder(1024);
            const auto s2 = fb::CreateCheckpointStage2Direct(builder, true, std::string(600, 'z').c_str(), "");
            builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_STAGE2, 0, s2));
            // The limit is scoped: it holds only until the try block ends, so undo and the checks
            // below run without it.
            test::FileSizeLimit full(256);
            write_checkpoint(dir, collection, builder, log.logger());
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        // The test's own ".tmp" folder must go before the check that the writer left no ".tmp"
        // behind.
        c.undo();
        // The previous file is untouched because writes go to ".tmp" and only a rename replaces
        // the checkpoint.
        EXPECT_EQ(test::read_file_bytes(path()), before) << c.what;
        EXPECT_FALSE(fs::exists(path() + ".tmp")) << c.what;
    }
    std::vector<uint8_t> buffer;
    // After both failures the earlier finalize checkpoint still decrypts and verifies.
    const fb::Checkpoint *root = read_checkpoint(dir, collection, buffer, log.logger());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->finalize()->step(), FINALIZE_PUBLISHED);
}

TEST_F(CheckpointFileTest, FailedRenameThrowsWithBothNames) {
    // A non-empty folder at the final path cannot be replaced by the renamed temporary file.
    fs::create_directories(fs::path(path()) / "occupied");
    try {
        save_simple_checkpoint(dir, collection, CHECKPOINT_KEY_CREATED, log.logger());
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Failed to rename checkpoint file " + path() + ".tmp to " + path());
    }
}

// A level-0 checkpoint holding two blobs, each made by `blob`.
template <typename MakeBlob> void build_level0(flatbuffers::FlatBufferBuilder &builder, MakeBlob blob) {
    // Blob 0 becomes the power rows and blob 1 the single IQ entry.
    const auto power = blob(builder, 0);
    const std::vector<flatbuffers::Offset<fb::CheckpointBlob>> iq{blob(builder, 1)};
    const auto level0 = fb::CreateCheckpointLevel0(builder, false, 1, 2, 3, false, 4, 5.0, 6, 7, 8, 9, 10.0, 11, power,
                                                   builder.CreateVector(iq));
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVEL0, level0));
}

TEST_F(CheckpointFileTest, DataReadFromWhereItLiesWritesTheFileOfDataCopiedIntoTheBuffer) {
    // Two blobs of 1001 and 4099 bytes, long enough to cross several cipher blocks and the
    // 100-byte split below.
    std::vector<std::vector<uint8_t>> data{std::vector<uint8_t>(1001), std::vector<uint8_t>(4099)};
    for (size_t i = 0; i < data.size(); ++i) {
        for (size_t j = 0; j < data[i].size(); ++j) {
            // The pattern gives each position and each blob a different byte, wrapping modulo 256.
            data[i][j] = static_cast<uint8_t>(j * 7 + i * 13 + 1);
        }
    }
    flatbuffers::FlatBufferBuilder copied(1024);
    build_level0(copied, [&](flatbuffers::FlatBufferBuilder &b, size_t i) {
        return fb::CreateCheckpointBlobDirect(b, &data[i]);
    });
    write_checkpoint(dir, collection, copied, log.logger());
    // The file made from copied data is the reference that the filled write must match byte for
    // byte.
    const std::string expected = test::read_file_bytes(path());

    // The blobs' vectors are left unwritten (the builder grows past them) and their bytes given in two parts each.
    flatbuffers::FlatBufferBuilder filled(64);
    std::vector<CheckpointFill> fills;
    build_level0(filled, [&](flatbuffers::FlatBufferBuilder &b, size_t i) {
        uint8_t *bytes = nullptr;
        // CreateUninitializedVector reserves the bytes and returns a pointer into them without
        // writing them.
        const auto vector = b.CreateUninitializedVector(data[i].size(), 1, &bytes);
        const std::span<const uint8_t> all(data[i]);
        // Flatbuffers build from the end backward, so the distance from the buffer's end to the
        // reserved bytes stays fixed while the builder grows, even though the pointer itself
        // moves.
        fills.push_back({static_cast<size_t>(b.GetCurrentBufferPointer() + b.GetSize() - bytes),
                         {all.first(100), all.subspan(100)}});
        return fb::CreateCheckpointBlob(b, flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(vector));
    });
    for (CheckpointFill &fill : fills) {
        // The distance from the end becomes an offset from the start of the finished buffer: with
        // a final size of 5300 and a distance of 1150, the offset is 4150.
        fill.offset = filled.GetSize() - fill.offset;
    }
    // The power blob was made first and so lies nearer the end; reversing puts the fills in
    // ascending offset order, which write_checkpoint requires.
    std::reverse(fills.begin(), fills.end());
    // Removing the reference file makes the comparison check a fresh write.
    fs::remove(path());
    write_checkpoint(dir, collection, filled, fills, log.logger());
    // Same key, IV and plaintext give the same ciphertext, so the filled write matches the copied
    // one exactly.
    EXPECT_EQ(test::read_file_bytes(path()), expected);
    std::vector<uint8_t> buffer;
    const fb::Checkpoint *read = read_checkpoint(dir, collection, buffer, log.logger());
    ASSERT_NE(read, nullptr);
    ASSERT_NE(read->level0(), nullptr);
    const auto *power = read->level0()->power_rows()->data();
    EXPECT_EQ(std::vector<uint8_t>(power->begin(), power->end()), data[0]);

    // Fills out of order or beyond the buffer are refused before anything is written.
    std::vector<CheckpointFill> beyond = fills;
    // Placing the last fill 10 bytes before the end lets its data run past the buffer.
    beyond.back().offset = filled.GetSize() - 10;
    EXPECT_THROW(write_checkpoint(dir, collection, filled, beyond, log.logger()), std::runtime_error);
    std::vector<CheckpointFill> unordered = fills;
    std::swap(unordered.front(), unordered.back());
    // Swapping the first and last fills breaks the ascending order.
    EXPECT_THROW(write_checkpoint(dir, collection, filled, unordered, log.logger()), std::runtime_error);
    // Both refused writes left the earlier file in place.
    EXPECT_EQ(test::read_file_bytes(path()), expected);
}

TEST_F(CheckpointFileTest, KeyAndIvNeverReachTheLog) {
    save_finalize_checkpoint(dir, collection, FINALIZE_CLEANED, log.logger());
    std::vector<uint8_t> buffer;
    ASSERT_NE(read_checkpoint(dir, collection, buffer, log.logger()), nullptr);
    auto stranger = keyed_collection();
    stranger->basename = collection->basename;
    // The stranger's read may throw or return null; either way only its log lines matter here.
    try {
        read_checkpoint(dir, stranger, buffer, log.logger());
    } catch (const std::runtime_error &) {
    }
    const std::string text = log.text();
    // The trace line shows that reads were logged at all, so the absence checks below are
    // meaningful.
    EXPECT_NE(text.find("[trace] Decrypting checkpoint file " + path()), std::string::npos) << text;
    for (const auto &c : {collection, stranger}) {
        // Both the writer's and the stranger's key and IV are searched for in the hex forms the
        // code uses elsewhere.
        EXPECT_EQ(text.find(digest_to_hex(c->encryption_key.data())), std::string::npos);
        EXPECT_EQ(text.find(bytes16_to_hex(c->encryption_iv.data())), std::string::npos);
    }
}

} // namespace
} // namespace zelvane
