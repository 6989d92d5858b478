// The order of a job's syncs: every tile byte that a checkpoint or the published description counts on is on the disk
// (its file synced, its folder entry too, and every folder's entry in its parent), and every tile file it counts on
// being gone is gone from the disk, before that checkpoint or description takes the place of the last. The tests'
// memory file system loses nothing, so only the order of the system's syncs, as the sync hook hears them, shows a
// missing sync.
#include "engine_fixtures.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/job/collection_preparation.h"

#include "support/scoped_file_sync_hook.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path normal(const fs::path &path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// What the sync hook told, and the check of the job's tile files at each checkpoint and at the publication. Any
// thread that syncs or replaces a file calls `hear`; a check runs under the lock, so no sync is told meanwhile.
class SyncLedger {
public:
    SyncLedger(const test::EngineConfig &config, const fs::path &scratch, std::string id)
        : prep_(normal(config.prep())), fragmented_(normal(config.prep() / "fragmented")),
          published_(normal(config.published())), scratch_(scratch), id_(std::move(id)),
          collection_(make_zlc_metadata({}, false, false, false, 0, 0, 0, TileSize{}, 0.0, 0.0)) {
        fs::create_directories(scratch_);
        // What stands before the job is on the disk.
        for (const fs::path &folder : watched_folders()) {
            const std::set<std::string> names = test::folder_names(folder);
            listings_[folder] = Listing{names, names};
        }
        collection_->basename = id_;
        test::test_engine_options().key_generator(collection_->encryption_key.data(),
                                                  collection_->encryption_iv.data());
    }

    void hear(const test::FileSyncNote &note) {
        std::lock_guard lock(mutex_);
        // Nothing is thrown into the job's own writes: a failure to look is a problem of the test's.
        try {
            record(note);
        } catch (const std::exception &error) {
            problems_.push_back(fmt::format("the check failed: {}", error.what()));
        }
    }

    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }
    std::set<std::string> moments() const {
        std::lock_guard lock(mutex_);
        return moments_;
    }
    // "<folder>/.<ext>" of the files found holding bytes at a check.
    std::set<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

private:
    // The folders whose entries a checkpoint counts on: the data directory, and its prep, fragmented and public
    // folders; the data directory's own entry in its parent too.
    std::vector<fs::path> watched_folders() const {
        const fs::path data = prep_.parent_path();
        return {data.parent_path(), data, prep_, fragmented_, published_};
    }

    static bool is_tile_file(const fs::path &path) {
        const std::string ext = path.extension().string();
        return ext == ".zls" || ext == ".zlm" || ext == ".iqs" || ext == ".iqm";
    }

    // A folder's entries as its last sync left them on the disk: those it held as the sync began are there, those
    // gone by its end are gone; the others may be either.
    struct Listing {
        std::set<std::string> covered;
        std::set<std::string> left;
    };

    struct Synced {
        int64_t size = -1;
        uint64_t made = 0; // the event after which the file had its entry at its path
    };

    void record(const test::FileSyncNote &note) {
        ++sequence_;
        const fs::path path = normal(note.path);
        switch (note.event) {
        case test::FileSyncEvent::DATA_SYNCED:
            files_.try_emplace(path, Synced{note.size, sequence_}).first->second.size = note.size;
            break;
        case test::FileSyncEvent::FOLDER_SYNCED:
            folders_[path] = sequence_;
            listings_[path] = Listing{note.entries_before, note.entries_after};
            break;
        case test::FileSyncEvent::REPLACING: {
            if (path.extension() == ".chk")
                check_checkpoint(note.from);
            else if (path == normal(get_zlc_path(published_.string(), id_)))
                check_files("the published description", {});
            // The replacement holds what its temporary file held when it was synced; its entry is new now.
            const auto temporary = files_.find(normal(note.from));
            if (temporary != files_.end()) {
                files_[path] = Synced{temporary->second.size, sequence_};
                files_.erase(temporary);
            }
            break;
        }
        }
    }

    // Decodes the checkpoint about to take effect and checks the files against the positions it names.
    void check_checkpoint(const fs::path &temporary) {
        std::error_code error;
        fs::copy_file(temporary, scratch_ / (id_ + ".chk"), fs::copy_options::overwrite_existing, error);
        std::vector<uint8_t> buffer;
        const fb::Checkpoint *root = nullptr;
        try {
            if (!error)
                root = read_checkpoint(scratch_.string(), collection_, buffer, get_logger("Engine"));
        } catch (const std::exception &failure) {
            problems_.push_back(fmt::format("a checkpoint does not read: {}", failure.what()));
            return;
        }
        if (root == nullptr) {
            problems_.push_back("a checkpoint does not read");
            return;
        }
        std::map<fs::path, int64_t> named;
        std::string moment;
        switch (root->stage()) {
        case CHECKPOINT_LEVEL0: {
            moment = "stage one";
            const fb::CheckpointLevel0 *level0 = root->level0();
            for (const fb::CheckpointFilePos *file :
                 {level0->zls_file(), level0->zlm_file(), level0->iqs_file(), level0->iqm_file()})
                if (file != nullptr && file->name() != nullptr)
                    named[normal(file->name()->str())] = file->offset();
            break;
        }
        case CHECKPOINT_STAGE2:
            moment = root->stage2()->done() ? "merge done" : "merge begun";
            break;
        case CHECKPOINT_LEVELN: {
            moment = "pyramid";
            const fb::CheckpointLevelN *level_n = root->levelN();
            named[normal(get_zls_path(prep_.string(), id_, static_cast<uint64_t>(level_n->cur_file_ind()), false))] =
                level_n->cur_file_pos();
            named[normal(get_zlm_path(prep_.string(), id_, false))] = level_n->meta_size();
            break;
        }
        case CHECKPOINT_FINALIZE:
            moment = fmt::format("finalize step {}", root->finalize()->step());
            break;
        default:
            moment = fmt::format("stage {}", root->stage());
        }
        check_files(moment, named);
    }

    // A file the checkpoint names a position in must be synced up to it (the stage may have gone on writing beyond
    // it); any other must hold nothing its last sync did not cover. Either way its folder was synced after its entry
    // was made.
    void check_files(const std::string &moment, const std::map<fs::path, int64_t> &named) {
        moments_.insert(moment);
        check_folders(moment);
        for (const fs::path &folder : {fragmented_, prep_, published_}) {
            std::error_code error;
            for (const auto &entry : fs::directory_iterator(folder, error)) {
                const std::string ext = entry.path().extension().string();
                if (!entry.is_regular_file() || (ext != ".zls" && ext != ".zlm" && ext != ".iqs" && ext != ".iqm"))
                    continue;
                const fs::path path = normal(entry.path());
                const int64_t size = static_cast<int64_t>(fs::file_size(path, error));
                const auto synced = files_.find(path);
                const int64_t covered = synced == files_.end() ? 0 : synced->second.size;
                const auto position = named.find(path);
                const bool whole = position == named.end();
                const int64_t needed = whole ? size : position->second;
                if (needed > 0)
                    kinds_.insert(folder.filename().string() + "/" + ext);
                if (needed > 0 && path.stem().string().ends_with("-1"))
                    kinds_.insert(folder.filename().string() + "/second " + ext);
                if (whole ? covered != size : covered < needed) {
                    problems_.push_back(fmt::format("{}: {} holds {} bytes, {} of them counted on, {} synced", moment,
                                                    path.string(), size, needed, covered));
                } else if (needed > 0) {
                    if (!folder_synced_since(folder, synced->second.made))
                        problems_.push_back(
                            fmt::format("{}: the folder entry of {} was not synced", moment, path.string()));
                    // A published data file was moved from prep: its old entry is gone once prep is synced.
                    const fs::path source = prep_ / path.filename();
                    if (folder == published_ && files_.count(source) && !fs::exists(source) &&
                        !folder_synced_since(prep_, synced->second.made))
                        problems_.push_back(fmt::format("{}: the removal of {} from prep was not synced", moment,
                                                        path.filename().string()));
                }
            }
        }
    }

    // Each watched folder that exists has its entry in its parent on the disk, and no tile file or watched folder that
    // is gone can come back.
    void check_folders(const std::string &moment) {
        const std::vector<fs::path> watched = watched_folders();
        for (auto folder = watched.begin() + 1; folder != watched.end(); ++folder) {
            std::error_code error;
            if (fs::is_directory(*folder, error) &&
                !listings_[folder->parent_path()].covered.count(folder->filename().string()))
                problems_.push_back(
                    fmt::format("{}: the entry of {} in its parent was not synced", moment, folder->string()));
        }
        for (const fs::path &folder : watched) {
            for (const std::string &name : listings_[folder].left) {
                const fs::path path = folder / name;
                const bool counted =
                    is_tile_file(path) || std::find(watched.begin(), watched.end(), path) != watched.end();
                std::error_code error;
                if (counted && !fs::exists(path, error)) {
                    problems_.push_back(
                        fmt::format("{}: the removal of {} from {} was not synced", moment, name, folder.string()));
                }
            }
        }
    }

    bool folder_synced_since(const fs::path &folder, uint64_t event) const {
        const auto synced = folders_.find(folder);
        return synced != folders_.end() && synced->second > event;
    }

    const fs::path prep_;
    const fs::path fragmented_;
    const fs::path published_;
    const fs::path scratch_;
    const std::string id_;
    std::shared_ptr<ZLCMetadata> collection_; // what decrypts the job's checkpoints
    mutable std::mutex mutex_;
    uint64_t sequence_ = 0;
    std::map<fs::path, Synced> files_;
    std::map<fs::path, uint64_t> folders_; // the event of the folder's last sync
    std::map<fs::path, Listing> listings_;
    std::vector<std::string> problems_;
    std::set<std::string> moments_;
    std::set<std::string> kinds_;
};

// Above the job's largest record (an IQ tile of about 430 kB), and small enough that the merged and pyramid data files
// of both kinds take two or more.
constexpr uint64_t ROLLED_DATA_FILE_BYTES = 1'000'000;

class EngineSyncOrderTest : public ::testing::Test {
protected:
    test::MemoryTempDir dir_;
    test::EngineConfig config_{dir_ / "share"};
};

TEST_F(EngineSyncOrderTest, EveryTileByteACheckpointOrThePublicationCountsOnIsSyncedBeforeIt) {
    const ODAFileSet files = test::write_job_files(config_.downloads(), test::standard_job_files());
    JobParams params = test::job_params(true);
    params.files = files;
    SyncLedger ledger(config_, dir_ / "decoded", job_collection_id(params));
    {
        const test::ScopedFileSyncHook hook([&ledger](const test::FileSyncNote &note) { ledger.hear(note); });
        EngineOptions options = test::test_engine_options();
        // Small enough that the merge and the pyramid roll over to further data files.
        options.max_data_file_bytes = ROLLED_DATA_FILE_BYTES;
        Engine engine(nullptr, options);
        ASSERT_TRUE(engine.start(files, test::job_params(true)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    }

    const std::vector<std::string> problems = ledger.problems();
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
    // Not vacuous: every stage's checkpoints were checked, and files of every kind held bytes then.
    const std::set<std::string> moments = ledger.moments();
    for (const char *moment : {"stage one", "merge begun", "merge done", "pyramid", "finalize step 0",
                               "finalize step 1", "finalize step 2", "the published description"})
        EXPECT_TRUE(moments.count(moment)) << "never checked at " << moment;
    const std::set<std::string> kinds = ledger.kinds();
    for (const char *folder : {"fragmented", "prep", "public"})
        for (const char *ext : {".zls", ".zlm", ".iqs", ".iqm"})
            EXPECT_TRUE(kinds.count(fmt::format("{}/{}", folder, ext))) << "no " << folder << " " << ext << " checked";
    for (const char *folder : {"prep", "public"})
        for (const char *ext : {".zls", ".iqs"})
            EXPECT_TRUE(kinds.count(fmt::format("{}/second {}", folder, ext)))
                << "no second " << folder << " " << ext << " data file checked";
}

} // namespace
} // namespace zelvane
