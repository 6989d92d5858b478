// A power loss keeps a checkpoint but may lose the tails of the files it names. A job process killed for real as a
// checkpoint is written, whose files of one kind then lose their tails (cut short, or kept at their size but zeroed),
// goes back to the last point its files hold and publishes exactly the files of a job that was never interrupted.
#include "engine_fixtures.h"

#include "support/child_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Raw blocks per file: enough for stage one to write several checkpoints, few enough for a short job.
constexpr int64_t BLOCKS = 4;

enum class Loss { CUT, ZEROED };

struct PowerLossCase {
    const char *name;
    const char *stage;  // the kill comes as the `checkpoint`-th checkpoint after the job entered it; "" for none
    int checkpoint;     // (the job then completes before its files lose their tails)
    const char *folder; // "fragmented", "prep" or "public"
    const char *ending; // of the damaged files' names
    Loss loss;
};

struct ChildRun {
    int exit_code = -1;
    std::string out;
};

class EnginePowerLossTest : public ::testing::TestWithParam<PowerLossCase> {
protected:
    void SetUp() override {
        // Made before this case's configuration: the reference job has one of its own.
        ASSERT_FALSE(uninterrupted().empty());
        config_ = std::make_unique<test::EngineConfig>(dir_ / "share");
        test::write_job_files(config_->downloads(), test::standard_job_files(BLOCKS));
    }

    static ChildRun run_child(const fs::path &share, const std::string &stage = {}, int checkpoint = 0) {
        std::vector<std::string> args = {"--iq", "--blocks", std::to_string(BLOCKS)};
        if (checkpoint > 0)
            args.insert(args.end(), {"--kill-stage", stage, "--kill-checkpoint", std::to_string(checkpoint)});
        test::ChildProgram child(ZELVANE_ENGINE_JOB_CHILD, args, {{"ZELVANE_SHARE", share.string()}});
        child.wait();
        const test::ProgramRun result = child.result();
        return {result.exit_code, result.out + result.err};
    }

    ChildRun run_child(const std::string &stage = {}, int checkpoint = 0) const {
        return run_child(dir_ / "share", stage, checkpoint);
    }

    // The files an uninterrupted job publishes: made once for all the cases a process runs.
    static const std::map<std::string, std::string> &uninterrupted() {
        static const std::map<std::string, std::string> published = [] {
            test::MemoryTempDir dir;
            const test::EngineConfig config(dir / "share");
            test::write_job_files(config.downloads(), test::standard_job_files(BLOCKS));
            const ChildRun run = run_child(dir / "share");
            EXPECT_EQ(run.exit_code, 0) << run.out;
            return test::folder_bytes(config.published());
        }();
        return published;
    }

    fs::path folder(const std::string &name) const {
        if (name == "fragmented")
            return config_->prep() / "fragmented";
        return name == "prep" ? config_->prep() : config_->published();
    }

    // Loses the second half of every file of the collection in `where` whose name ends so; returns how many.
    int lose_tails(const fs::path &where, const std::string &ending, Loss loss) const {
        int damaged = 0;
        if (!fs::exists(where))
            return 0;
        for (const auto &entry : fs::directory_iterator(where)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name.size() < ending.size() ||
                name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
                continue;
            const uintmax_t size = fs::file_size(entry.path());
            if (size < 2)
                continue;
            const uintmax_t keep = size / 2;
            if (loss == Loss::CUT) {
                fs::resize_file(entry.path(), keep);
            } else {
                std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(static_cast<std::streamoff>(keep));
                const std::string zeros(size - keep, '\0');
                file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            }
            ++damaged;
        }
        return damaged;
    }

    test::MemoryTempDir dir_;
    std::unique_ptr<test::EngineConfig> config_;
};

TEST_P(EnginePowerLossTest, AJobWhoseFilesLostTheirTailsAfterAKillPublishesTheSameFiles) {
    const PowerLossCase &loss = GetParam();
    const ChildRun killed = run_child(loss.stage, loss.checkpoint);
    if (loss.checkpoint > 0) {
        ASSERT_EQ(killed.exit_code, 128 + 9) << "the job was not killed at its checkpoint:\n" << killed.out;
    } else {
        ASSERT_EQ(killed.exit_code, 0) << killed.out;
    }
    ASSERT_GE(lose_tails(folder(loss.folder), loss.ending, loss.loss), 1);

    const ChildRun resumed = run_child();
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out;
    EXPECT_NE(resumed.out.find("went back to the start of stage"), std::string::npos) << resumed.out;
    EXPECT_EQ(test::folder_bytes(config_->published()), uninterrupted());
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfFile, EnginePowerLossTest,
    ::testing::Values(PowerLossCase{"FragmentedDataCut", "ONE", 5, "fragmented", ".zls", Loss::CUT},
                      PowerLossCase{"FragmentedDataZeroed", "ONE", 5, "fragmented", ".zls", Loss::ZEROED},
                      PowerLossCase{"FragmentedIqIndexZeroed", "ONE", 5, "fragmented", ".iqm", Loss::ZEROED},
                      PowerLossCase{"MergedIndexCut", "THREE", 1, "prep", ".zlm", Loss::CUT},
                      PowerLossCase{"MergedIqDataZeroed", "THREE", 1, "prep", ".iqs", Loss::ZEROED},
                      PowerLossCase{"LevelNDataZeroed", "THREE", 2, "prep", ".zls", Loss::ZEROED},
                      PowerLossCase{"LevelNIndexCut", "THREE", 2, "prep", ".zlm", Loss::CUT},
                      PowerLossCase{"PublishedDataCutWhilePublishing", "FINALIZE", 2, "public", ".zls", Loss::CUT},
                      PowerLossCase{"PublishedIqIndexZeroedBeforeCleanUp", "FINALIZE", 3, "public", ".iqm",
                                    Loss::ZEROED},
                      PowerLossCase{"CompletedDataZeroed", "", 0, "public", ".zls", Loss::ZEROED},
                      PowerLossCase{"CompletedIndexCut", "", 0, "public", ".zlm", Loss::CUT}),
    [](const ::testing::TestParamInfo<PowerLossCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvane
