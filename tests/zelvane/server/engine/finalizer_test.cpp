// Publishing a finished collection: proving tiles, moving data files by the move rule, rewriting the index files,
// the uuid file, the fragmented clean-up and the finalize checkpoints; resumes after each step.
#include "zelvane/server/engine/finalizer.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_records.h"
#include "zelvane/server/engine/job_progress.h"

#include "support/log_capture.h"
#include "support/scoped_file_sync_hook.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds one collection in a temp folder with prep and public parts. Its tiles, index hash and
// uuid file are written into prep the way a finished job leaves them.
class FinalizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        collection_ = make_zlc_metadata({{"a.raw", std::string(32, 'a')}}, iq_, false, false, 0, 64, 32,
                                        TileSize{1024, 1024}, 16e6, 0.032768);
        collection_->uuid = "01234567-89ab-4cde-8f01-23456789abcd";
        collection_->version = "2.3.0";
        for (size_t i = 0; i < collection_->encryption_key.size(); ++i)
            collection_->encryption_key[i] = static_cast<uint8_t>(i);
        id_ = collection_->basename;
        fs::create_directories(prep() / "fragmented");
        // Finalize reads this uuid file, and one case removes it to see publication refused.
        test::write_file_bytes(get_uuid_path(prep().string(), id_), collection_->uuid);
    }

    fs::path prep() const { return dir_ / "prep"; }
    fs::path pub() const { return dir_ / "public"; }

    // Tiles of the given keys (tz, fz, ti, fi) and data files, 100 bytes each, back to back per file.
    void write_tiles(const std::vector<std::array<int64_t, 5>> &tiles) {
        auto records = std::make_shared<ZelMetadatumSet>();
        std::map<uint64_t, std::string> files;
        for (const auto &t : tiles) {
            // Tiles of the same file number go back to back, so each start byte is that file's
            // length so far.
            std::string &data = files[static_cast<uint64_t>(t[4])];
            // Each tile is 100 copies of its own letter, starting with A, so no two digests match.
            const std::string bytes(100, static_cast<char>('A' + records->size()));
            TileDigest digest{};
            blake3_digest(bytes.data(), bytes.size(), digest.data());
            // The key array holds tz, fz, ti, fi, but the constructor takes ti, fi, tz, fz, hence
            // the reordered indexes.
            records->insert(std::make_shared<ZelMetadatum>(t[2], t[3], t[0], t[1], data.size(), bytes.size(),
                                                           static_cast<uint64_t>(t[4]), digest.data()));
            data += bytes;
        }
        for (const auto &[n, data] : files)
            test::write_file_bytes(get_zls_path(prep().string(), id_, n, false), data);
        std::string hash;
        ASSERT_TRUE(write_metadata_file(get_zlm_path(prep().string(), id_, false), records, logger_, &hash));
        // Finalize checks the index file against this stored hash.
        collection_->zlmHash = hash;
    }

    // IQ tiles are 64 bytes each, with ti counting up in order. The index goes to index_dir, which
    // the IQ test sets to public.
    void write_iq_tiles(const std::vector<uint64_t> &files_of_tiles, const fs::path &index_dir) {
        auto records = std::make_shared<IQMetadatumSet>();
        std::map<uint64_t, std::string> files;
        int64_t ti = 0;
        for (uint64_t n : files_of_tiles) {
            std::string &data = files[n];
            const std::string bytes(64, static_cast<char>('a' + ti));
            TileDigest digest{};
            blake3_digest(bytes.data(), bytes.size(), digest.data());
            records->insert(std::make_shared<IQMetadatum>(ti++, 0, 0, 0, data.size(), bytes.size(), n, digest.data()));
            data += bytes;
        }
        for (const auto &[n, data] : files)
            test::write_file_bytes(get_iqs_path(prep().string(), id_, n, false), data);
        fs::create_directories(index_dir);
        std::string hash;
        ASSERT_TRUE(write_metadata_file(get_iqm_path(index_dir.string(), id_, false), records, logger_, &hash));
        collection_->iqmHash = hash;
    }

    // Defaults to -1, the value the tests pass for a run that resumes no step.
    void finalize(int resume_step = -1) {
        Finalizer finalizer(prep().string(), pub().string(), id_, iq_, progress_, records_, logger_);
        finalizer.finalize_and_cleanup(collection_, resume_step);
    }

    // Returns -1 unless a checkpoint exists, is at the finalize stage and carries finalize data.
    int checkpoint_step() {
        std::vector<uint8_t> buffer;
        const fb::Checkpoint *root = read_checkpoint(prep().string(), collection_, buffer, logger_);
        if (root == nullptr || root->stage() != CHECKPOINT_FINALIZE || root->finalize() == nullptr)
            return -1;
        return root->finalize()->step();
    }

    bool iq_ = false;
    test::TempDir dir_;
    // The comma runs ensure_engine_loggers before get_logger, because members are built before
    // SetUp runs.
    std::shared_ptr<spdlog::logger> logger_ = (test::ensure_engine_loggers(), get_logger("Engine"));
    // Declared after logger_, so it is built with a logger already set.
    CollectionRecords records_{nullptr, logger_};
    FinalizeProgress progress_;
    std::shared_ptr<ZLCMetadata> collection_;
    std::string id_;
};

TEST_F(FinalizerTest, ThePublishedCollectionHasItsDataFilesIndexDescriptionAndUuid) {
    // Tiles in files 0, 1, 2 and 1 give three data files. The largest tz is 2 and the largest fz
    // is 1.
    write_tiles({{0, 0, 0, 0, 0}, {0, 0, 1, 0, 1}, {1, 0, 0, 0, 2}, {2, 1, 0, 0, 1}});
    const std::string other = std::string(32, 'e');
    // The fragmented file of this collection must go, while the one of another id must stay.
    test::write_file_bytes(prep() / "fragmented" / (id_ + "-0.zls"), "x");
    test::write_file_bytes(prep() / "fragmented" / (other + "-0.zls"), "x");
    test::LogCapture log({"Engine"});
    finalize();
    for (uint64_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(fs::exists(get_zls_path(pub().string(), id_, n, false))) << n;
        EXPECT_FALSE(fs::exists(get_zls_path(prep().string(), id_, n, false))) << n;
    }
    EXPECT_FALSE(fs::exists(get_zls_path(pub().string(), id_, 3, false)));
    EXPECT_EQ(progress_.file_count.load(), 3);
    EXPECT_EQ(collection_->zlmHash, blake3_file_hex(get_zlm_path(pub().string(), id_, false)));
    EXPECT_EQ(collection_->maxTimeZoom, 2);
    EXPECT_EQ(collection_->maxFreqZoom, 1);
    EXPECT_EQ(test::read_file_bytes(get_uuid_path(pub().string(), id_)), collection_->uuid);
    EXPECT_FALSE(fs::exists(get_uuid_path(prep().string(), id_)));
    const auto published = load_zlc_file(get_zlc_path(pub().string(), id_), logger_);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->metadata->zlmHash, collection_->zlmHash);
    EXPECT_FALSE(fs::exists(prep() / "fragmented" / (id_ + "-0.zls")));
    EXPECT_TRUE(fs::exists(prep() / "fragmented" / (other + "-0.zls")));
    EXPECT_EQ(checkpoint_step(), FINALIZE_CLEANED);
    EXPECT_TRUE(log.contains("prep 0 exists. Move to public"));
    EXPECT_FALSE(log.contains(".iqm")) << "a job without IQ never looks at IQ files";
}

TEST_F(FinalizerTest, IqIndexOnlyInPublicIsLoadedFromThereAndItsDataFilesMove) {
    iq_ = true;
    collection_->enableIQ = true;
    write_tiles({{0, 0, 0, 0, 0}});
    // The IQ index is written only to public, with tiles in files 0, 1 and 1.
    write_iq_tiles({0, 1, 1}, pub());
    finalize();
    EXPECT_TRUE(fs::exists(get_iqs_path(pub().string(), id_, 0, false)));
    EXPECT_TRUE(fs::exists(get_iqs_path(pub().string(), id_, 1, false)));
    EXPECT_EQ(collection_->iqmHash, blake3_file_hex(get_iqm_path(pub().string(), id_, false)));
}

TEST_F(FinalizerTest, AnInterruptedPublicationIsFinishedByTheNextRun) {
    write_tiles({{0, 0, 0, 0, 0}, {0, 0, 1, 0, 1}});
    // A run that moved data file 0 and then ended: the next run proves it in public and skips its move.
    fs::create_directories(pub());
    fs::rename(get_zls_path(prep().string(), id_, 0, false), get_zls_path(pub().string(), id_, 0, false));
    test::LogCapture log({"Engine"});
    // Resumes from the started step, so the move already made is proved in public and skipped.
    finalize(FINALIZE_STARTED);
    EXPECT_TRUE(log.contains("pub 0 exists and prep does not exist. Skip"));
    EXPECT_TRUE(fs::exists(get_zls_path(pub().string(), id_, 1, false)));
    EXPECT_EQ(checkpoint_step(), FINALIZE_CLEANED);
}

TEST_F(FinalizerTest, APublishedCollectionIsNotPublishedAgain) {
    write_tiles({{0, 0, 0, 0, 0}});
    finalize();
    const std::string zlm = test::read_file_bytes(get_zlm_path(pub().string(), id_, false));
    const auto written = fs::last_write_time(get_zlm_path(pub().string(), id_, false));
    // After step 1 only the fragmented files go; after step 2 nothing happens, not even without a fragmented folder.
    test::write_file_bytes(prep() / "fragmented" / (id_ + ".zlm"), "x");
    // Rolls the checkpoint back to the published step to run the clean-up alone.
    save_finalize_checkpoint(prep().string(), collection_, FINALIZE_PUBLISHED, logger_);
    finalize(FINALIZE_PUBLISHED);
    EXPECT_FALSE(fs::exists(prep() / "fragmented" / (id_ + ".zlm")));
    EXPECT_EQ(checkpoint_step(), FINALIZE_CLEANED);
    fs::remove_all(prep() / "fragmented");
    finalize(FINALIZE_CLEANED);
    EXPECT_EQ(checkpoint_step(), FINALIZE_CLEANED);
    EXPECT_EQ(test::read_file_bytes(get_zlm_path(pub().string(), id_, false)), zlm);
    // An unchanged write time shows that the public index was not rewritten.
    EXPECT_EQ(fs::last_write_time(get_zlm_path(pub().string(), id_, false)), written);
}

// A power loss after the clean-up's checkpoint can bring its removals back when they never reached the disk: the
// clean-up syncs them before that checkpoint, and a start that finds the job cleaned removes any that came back.
TEST_F(FinalizerTest, StageOneFilesAreGoneForGoodOnceTheCheckpointSaysSo) {
    write_tiles({{0, 0, 0, 0, 0}});
    const std::string other = std::string(32, 'e') + "-0.zls";
    test::write_file_bytes(prep() / "fragmented" / (id_ + "-0.zls"), "x");
    test::write_file_bytes(prep() / "fragmented" / other, "x");
    // Sync notes are matched against the canonical form of the folder path.
    const fs::path fragmented = fs::canonical(prep() / "fragmented");
    std::vector<std::set<std::string>> fragmented_synced;
    const auto finalize_heard = [&](int resume_step) {
        fragmented_synced.clear();
        // -2 means no sync of the folder was heard, which keeps it apart from -1 for no
        // checkpoint.
        int step_when_synced = -2;
        const test::ScopedFileSyncHook hook([&](const test::FileSyncNote &note) {
            if (note.event == test::FileSyncEvent::FOLDER_SYNCED && note.path == fragmented) {
                fragmented_synced.push_back(note.entries_after);
                step_when_synced = checkpoint_step();
            }
        });
        finalize(resume_step);
        return step_when_synced;
    };
    EXPECT_EQ(finalize_heard(-1), FINALIZE_PUBLISHED) << "the removal was synced before the step-2 checkpoint";
    // When the folder was synced, only the other id's file remained in it.
    EXPECT_EQ(fragmented_synced, (std::vector<std::set<std::string>>{{other}}));
    EXPECT_EQ(checkpoint_step(), FINALIZE_CLEANED);

    const std::string zlm = test::read_file_bytes(get_zlm_path(pub().string(), id_, false));
    // Brings back files the clean-up had removed, as a lost removal would.
    test::write_file_bytes(prep() / "fragmented" / (id_ + "-0.zls"), "x");
    test::write_file_bytes(prep() / "fragmented" / (id_ + ".zlm"), "x");
    finalize_heard(FINALIZE_CLEANED);
    EXPECT_EQ(fragmented_synced, (std::vector<std::set<std::string>>{{other}}));
    EXPECT_FALSE(fs::exists(prep() / "fragmented" / (id_ + "-0.zls")));
    EXPECT_FALSE(fs::exists(prep() / "fragmented" / (id_ + ".zlm")));
    EXPECT_TRUE(fs::exists(prep() / "fragmented" / other));
    EXPECT_EQ(checkpoint_step(), FINALIZE_CLEANED);
    EXPECT_EQ(test::read_file_bytes(get_zlm_path(pub().string(), id_, false)), zlm);
}

// Each case spoils one input after a fresh setup and expects finalize to throw, leaving no
// published checkpoint and no public .zlc file.
TEST_F(FinalizerTest, TilesThatDoNotProveOrFilesThatAreGoneStopThePublication) {
    struct Case {
        const char *name;
        std::function<void()> spoil;
        const char *error;
    };
    // Overwriting file 1 with Z bytes breaks its tile digests, and zeroing zlmHash breaks the
    // index check.
    const Case cases[] = {
        {"a changed tile",
         [&] { test::write_file_bytes(get_zls_path(prep().string(), id_, 1, false), std::string(100, 'Z')); },
         ".zls hashes failed validation"},
        {"a changed index", [&] { collection_->zlmHash = std::string(64, '0'); }, "Hash mismatch"},
        {"a lost data file", [&] { fs::remove(get_zls_path(prep().string(), id_, 1, false)); },
         ".zls hashes failed validation"},
        {"a lost uuid file", [&] { fs::remove(get_uuid_path(prep().string(), id_)); }, "UUID file does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets public, the uuid file and the tiles, so one case's spoiling does not carry into
        // the next.
        fs::remove_all(pub());
        test::write_file_bytes(get_uuid_path(prep().string(), id_), collection_->uuid);
        write_tiles({{0, 0, 0, 0, 0}, {0, 0, 1, 0, 1}});
        c.spoil();
        try {
            finalize();
            ADD_FAILURE() << "no error";
        } catch (const std::exception &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.error));
        }
        EXPECT_NE(checkpoint_step(), FINALIZE_PUBLISHED);
        EXPECT_FALSE(fs::exists(get_zlc_path(pub().string(), id_)));
    }
}

} // namespace
} // namespace zelvane
