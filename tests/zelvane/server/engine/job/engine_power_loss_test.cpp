// A power loss keeps a checkpoint but may lose the tails of the files it names. A job process killed for real as a
// checkpoint is written, whose files of one kind then lose part of what they held (cut inside what an earlier stage
// wrote, cut at their tails, kept at their size but zeroed, or removed), goes back to the last point its files hold
// and publishes exactly the files of a job that was never interrupted.
#include "engine_fixtures.h"

#include "zelvane/common/collection/zel_metadatum.h"

#include "support/child_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Raw blocks per file and a coarse resolution: short spectra, so that the index and data files hold dozens of tiles
// (about 50 level-0 ones) and hundreds of IQ tiles, and a cut lands among many, while a job still takes seconds.
// The kills come late in stage one (of its 53 checkpoints), where its files hold most of their tiles, and inside the
// pyramid (of its 10). Sanitized jobs run many times slower: there a quarter of the job (17 and 3 checkpoints) keeps
// each case well inside a test's time limit.
struct JobShape {
    int64_t blocks;
    int stage_one_kill;
    int stage_three_kill;
};
#ifdef ZELVANE_SANITIZED_BUILD
constexpr JobShape SHAPE{4, 14, 2};
#else
constexpr JobShape SHAPE{16, 45, 8};
#endif
constexpr int64_t BLOCKS = SHAPE.blocks;
constexpr int BIN_HZ = 100000;

enum class Loss {
    CUT_INSIDE,     // a third kept: the cut lies inside what an earlier stage wrote
    CUT_TAIL,       // the last bytes lost, less than a record
    ZEROED,         // the second half kept at its size but zeroed
    REMOVED,        // the files gone
    PYRAMID_ZEROED, // a merged data file's bytes after its level-0 tiles zeroed: the pyramid's part only
};

struct LossOutcome {
    Loss loss;
    int back_to; // the stage the job tells it went back to; 0 where that depends on how far the killed run wrote
};

// One kind of file at one kill, with what each loss leads to.
struct DamagedFiles {
    const char *name;
    const char *stage;  // the kill comes as the `checkpoint`-th checkpoint after the job entered it; "" for none
    int checkpoint;     // (the job then completes before its files are damaged)
    const char *folder; // "fragmented", "prep" or "public"
    const char *ending; // of the damaged files' names
    std::vector<LossOutcome> losses;
};

struct PowerLossCase {
    std::string name;
    DamagedFiles files;
    LossOutcome outcome;
};

struct ChildRun {
    int exit_code = -1;
    std::string out;
};

ChildRun run_child(const fs::path &share, const std::string &stage = {}, int checkpoint = 0) {
    std::vector<std::string> args = {"--iq", "--blocks", std::to_string(BLOCKS), "--bin", std::to_string(BIN_HZ)};
    if (checkpoint > 0)
        args.insert(args.end(), {"--kill-stage", stage, "--kill-checkpoint", std::to_string(checkpoint)});
    test::ChildProgram child(ZELVANE_ENGINE_JOB_CHILD, args, {{"ZELVANE_SHARE", share.string()}});
    child.wait();
    const test::ProgramRun result = child.result();
    return {result.exit_code, result.out + result.err};
}

// The states many cases start from (the files an uninterrupted job publishes, the prep and public folders a job
// killed at one checkpoint leaves) are made once for each build of the job program and kept beside it, so that the
// test processes of a run share them; a lock lets one process make a state while the others wait for it.
class SharedJobStates {
public:
    // The folder holding the prep and public folders of the job that `stage` and `checkpoint` name (the
    // uninterrupted job for none), made unless this build of the job program made them already. The stage-one
    // checkpoint names its raw files by path, but they are checked by name: the job resumes in any share folder.
    static fs::path get(const std::string &stage, int checkpoint) {
        const fs::path program(ZELVANE_ENGINE_JOB_CHILD);
        const fs::path root = program.parent_path() / "power_loss_states";
        fs::create_directories(root);
        const std::string name = checkpoint > 0 ? stage + "-" + std::to_string(checkpoint) : "completed";
        // The program's build and the job's shape: a state made for either of another is made again.
        const std::string build = std::to_string(fs::last_write_time(program).time_since_epoch().count()) + " " +
                                  std::to_string(fs::file_size(program)) + " " + std::to_string(BLOCKS) + " " +
                                  std::to_string(BIN_HZ);
        const Lock lock(root / (name + ".lock"));
        const fs::path state = root / name;
        if (test::read_file_bytes(state / "build") == build)
            return state;
        fs::remove_all(state);
        const fs::path making = root / (name + ".making");
        fs::remove_all(making);
        make(making, stage, checkpoint);
        test::write_file_bytes(making / "build", build);
        fs::rename(making, state);
        return state;
    }

private:
    struct Lock {
        explicit Lock(const fs::path &path) : fd(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                throw std::runtime_error("Cannot lock " + path.string());
        }
        ~Lock() { ::close(fd); }
        int fd;
    };

    static void make(const fs::path &folder, const std::string &stage, int checkpoint) {
        const fs::path share = folder / "share";
        const test::EngineConfig config(share);
        test::write_job_files(config.downloads(), test::standard_job_files(BLOCKS));
        const ChildRun run = run_child(share, stage, checkpoint);
        if (run.exit_code != (checkpoint > 0 ? 128 + 9 : 0))
            throw std::runtime_error("The job was not killed at its checkpoint, or did not complete:\n" + run.out);
        for (const char *name : {"prep", "public"}) {
            if (fs::exists(config.data_dir() / name))
                fs::rename(config.data_dir() / name, folder / name);
        }
        fs::remove_all(share);
    }
};

class EnginePowerLossTest : public ::testing::TestWithParam<PowerLossCase> {
protected:
    void SetUp() override {
        // Made before this case's configuration: each job there has one of its own.
        const DamagedFiles &files = GetParam().files;
        uninterrupted_ = SharedJobStates::get("", 0) / "public";
        const fs::path killed = SharedJobStates::get(files.stage, files.checkpoint);
        config_ = std::make_unique<test::EngineConfig>(dir_ / "share");
        test::write_job_files(config_->downloads(), test::standard_job_files(BLOCKS));
        for (const char *name : {"prep", "public"}) {
            if (fs::exists(killed / name))
                fs::copy(killed / name, config_->data_dir() / name, fs::copy_options::recursive);
        }
    }

    fs::path folder(const std::string &name) const {
        if (name == "fragmented")
            return config_->prep() / "fragmented";
        return name == "prep" ? config_->prep() : config_->published();
    }

    // Where a merged data file's level-0 tiles end, as the merged index in the same folder names them.
    static uint64_t level0_end(const fs::path &data) {
        std::string index = data.string();
        index = index.substr(0, index.rfind('-')) + ".zlm";
        std::ifstream file(index, std::ios::binary);
        uint64_t end = 0;
        uint8_t record[METADATUM_RECORD_SIZE];
        while (file.read(reinterpret_cast<char *>(record), sizeof(record))) {
            const auto tile = ZelMetadatum::from_record(record);
            if (tile->tz == 0 && tile->fz == 0)
                end = std::max<uint64_t>(end, tile->startByte + tile->sizeBytes);
        }
        return end;
    }

    static void zero(const fs::path &path, uint64_t from, uint64_t to) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(from));
        const std::string zeros(to - from, '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }

    // Damages every file of the collection in `where` whose name ends so; returns how many.
    static int damage(const fs::path &where, const std::string &ending, Loss loss) {
        std::vector<fs::path> files;
        if (fs::exists(where)) {
            for (const auto &entry : fs::directory_iterator(where)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() && name.size() >= ending.size() &&
                    name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                    files.push_back(entry.path());
            }
        }
        int damaged = 0;
        for (const fs::path &path : files) {
            const uint64_t size = fs::file_size(path);
            switch (loss) {
            case Loss::CUT_INSIDE:
                fs::resize_file(path, size / 3);
                break;
            case Loss::CUT_TAIL:
                fs::resize_file(path, size - std::min<uint64_t>(size, 40));
                break;
            case Loss::ZEROED:
                zero(path, size / 2, size);
                break;
            case Loss::REMOVED:
                fs::remove(path);
                break;
            case Loss::PYRAMID_ZEROED: {
                const uint64_t end = level0_end(path);
                if (end == 0 || end >= size)
                    continue;
                zero(path, end, size);
                break;
            }
            }
            ++damaged;
        }
        return damaged;
    }

    test::MemoryTempDir dir_;
    fs::path uninterrupted_; // the published folder of the uninterrupted job
    std::unique_ptr<test::EngineConfig> config_;
};

TEST_P(EnginePowerLossTest, AJobWhoseFilesLostPartOfWhatTheyHeldAfterAKillPublishesTheSameFiles) {
    const PowerLossCase &c = GetParam();
    ASSERT_GE(damage(folder(c.files.folder), c.files.ending, c.outcome.loss), 1);

    const ChildRun resumed = run_child(dir_ / "share");
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out;
    if (c.outcome.back_to > 0) {
        const std::string told = "went back to the start of stage " + std::to_string(c.outcome.back_to);
        EXPECT_NE(resumed.out.find(told), std::string::npos) << resumed.out;
    }
    EXPECT_EQ(test::folder_bytes(config_->published()), test::folder_bytes(uninterrupted_));
}

std::vector<LossOutcome> each_loss(int back_to, int tail_back_to) {
    std::vector<LossOutcome> outcomes;
    for (Loss loss : {Loss::CUT_INSIDE, Loss::CUT_TAIL, Loss::ZEROED, Loss::REMOVED})
        outcomes.push_back({loss, loss == Loss::CUT_TAIL ? tail_back_to : back_to});
    return outcomes;
}

// Stage one's files are its own input when it resumes, and the merge's; the merged files the pyramid's and the
// finalize's; the published files the finalize's and those of a later run of the job. A cut at a file's tail may
// lie past what the last checkpoint names (then nothing is gone back for).
std::vector<PowerLossCase> every_case() {
    std::vector<LossOutcome> merged_data = each_loss(2, 0);
    merged_data.push_back({Loss::PYRAMID_ZEROED, 3});
    const DamagedFiles kinds[] = {
        {"StageOneFragmentedData", "ONE", SHAPE.stage_one_kill, "fragmented", ".zls", each_loss(1, 0)},
        {"StageOneFragmentedIndex", "ONE", SHAPE.stage_one_kill, "fragmented", ".zlm", each_loss(1, 0)},
        {"StageOneFragmentedIqData", "ONE", SHAPE.stage_one_kill, "fragmented", ".iqs", each_loss(1, 0)},
        {"StageOneFragmentedIqIndex", "ONE", SHAPE.stage_one_kill, "fragmented", ".iqm", each_loss(1, 0)},
        {"StageThreeMergedData", "THREE", SHAPE.stage_three_kill, "prep", ".zls", merged_data},
        {"StageThreeMergedIndex", "THREE", SHAPE.stage_three_kill, "prep", ".zlm", each_loss(2, 0)},
        {"StageThreeMergedIqData", "THREE", SHAPE.stage_three_kill, "prep", ".iqs", each_loss(2, 2)},
        {"StageThreeMergedIqIndex", "THREE", SHAPE.stage_three_kill, "prep", ".iqm", each_loss(2, 2)},
        {"FinalizePublishingData", "FINALIZE", 2, "public", ".zls", each_loss(2, 2)},
        {"FinalizePublishingMergedIndex", "FINALIZE", 2, "prep", ".zlm", each_loss(2, 2)},
        {"FinalizePublishingIqData", "FINALIZE", 2, "public", ".iqs", each_loss(2, 2)},
        // A merged IQ index that is gone is read from public, where the killed run had published it whole.
        {"FinalizePublishingMergedIqIndex",
         "FINALIZE",
         2,
         "prep",
         ".iqm",
         {{Loss::CUT_INSIDE, 2}, {Loss::CUT_TAIL, 2}, {Loss::ZEROED, 2}, {Loss::REMOVED, 0}}},
        // After the publishing, and once the job completed, every case makes the collection from its raw files
        // again: a few of them suffice.
        {"FinalizeCleaningUpIndex", "FINALIZE", 3, "public", ".zlm", {{Loss::CUT_INSIDE, 2}, {Loss::REMOVED, 2}}},
        {"FinalizeCleaningUpIqIndex", "FINALIZE", 3, "public", ".iqm", {{Loss::CUT_TAIL, 2}, {Loss::ZEROED, 2}}},
        {"CompletedData", "", 0, "public", ".zls", {{Loss::ZEROED, 1}}},
        {"CompletedIndex", "", 0, "public", ".zlm", {{Loss::CUT_TAIL, 1}}},
    };
    const std::map<Loss, std::string> loss_names = {{Loss::CUT_INSIDE, "CutInside"},
                                                    {Loss::CUT_TAIL, "CutAtItsTail"},
                                                    {Loss::ZEROED, "Zeroed"},
                                                    {Loss::REMOVED, "Removed"},
                                                    {Loss::PYRAMID_ZEROED, "ZeroedAfterItsLevel0Tiles"}};
    std::vector<PowerLossCase> cases;
    for (const DamagedFiles &kind : kinds) {
        for (const LossOutcome &outcome : kind.losses)
            cases.push_back({std::string(kind.name) + loss_names.at(outcome.loss), kind, outcome});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFileEachStageReads, EnginePowerLossTest, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<PowerLossCase> &info) { return info.param.name; });

} // namespace
} // namespace zelvane
