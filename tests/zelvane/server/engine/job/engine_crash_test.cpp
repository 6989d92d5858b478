// Crash safety of a whole job: a job process killed for real (SIGKILL) at points spread over all of its stages and
// started again, as often as it takes, publishes exactly the files of a job that was never interrupted.
#include "engine_fixtures.h"

#include "support/child_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
    int exit_code = -1;
    std::string last_stage;                           // the stage the run was in when it ended
    std::vector<std::pair<std::string, long>> stages; // stage name, microseconds after the start
    long end_us = 0;
    std::string out;
};

class EngineCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_unique<test::EngineConfig>(dir_ / "share");
        test::write_job_files(config_->downloads(), test::standard_job_files());
    }

    // Runs the job in a child process, killed `kill_after_us` after it entered `stage` for the `occurrence`-th time
    // (never when negative).
    ChildRun run_child(long kill_after_us, const std::string &stage = {}, int occurrence = 1) {
        std::vector<std::string> args = {"--iq"};
        if (kill_after_us >= 0) {
            args.insert(args.end(), {"--kill-stage", stage, "--kill-occurrence", std::to_string(occurrence),
                                     "--kill-after-us", std::to_string(kill_after_us)});
        }
        test::ChildProgram child(ZELVANE_ENGINE_JOB_CHILD, args, {{"ZELVANE_SHARE", (dir_ / "share").string()}});
        child.wait();
        const test::ProgramRun result = child.result();
        ChildRun run;
        run.exit_code = result.exit_code;
        run.out = result.out + result.err;
        std::istringstream lines(result.out);
        std::string word;
        std::string name;
        long us = 0;
        while (lines >> word >> name >> us) {
            if (word == "stage") {
                run.stages.emplace_back(name, us);
                run.last_stage = name;
            } else if (word == "state") {
                run.end_us = us;
            }
            std::string rest;
            std::getline(lines, rest);
        }
        return run;
    }

    test::MemoryTempDir dir_;
    std::unique_ptr<test::EngineConfig> config_;
};

TEST_F(EngineCrashTest, AJobKilledAtPointsOfEveryStageAndStartedAgainPublishesTheSameFiles) {
    const ChildRun reference = run_child(-1);
    ASSERT_EQ(reference.exit_code, 0) << reference.out;
    const auto published = test::folder_bytes(config_->published());
    ASSERT_FALSE(published.empty());
    ASSERT_EQ(reference.stages.size(), 8u) << reference.out;
    for (const auto &[stage, us] : reference.stages)
        std::printf("uninterrupted run: %s at %ld us\n", stage.c_str(), us);
    std::printf("uninterrupted run: done at %ld us\n", reference.end_us);

    // One chain of restarts, each killed at a point of one step: at its entry, or at a random moment within the
    // time that step took in the uninterrupted run. A restart resumes, so later kills fall into later work.
    struct KillPoint {
        std::string stage;
        int occurrence;
        int kills;
    };
    const std::vector<KillPoint> plan = {{"PREP", 1, 2}, {"DOWNLOAD", 1, 1}, {"DOWNLOAD", 2, 1}, {"PREP", 2, 2},
                                         {"ONE", 1, 7},  {"TWO", 1, 3},      {"THREE", 1, 5},    {"FINALIZE", 1, 3}};
    fs::remove_all(config_->prep());
    fs::remove_all(config_->published());
    std::mt19937 random(29);
    std::map<std::string, int> kills_in_stage;
    int kills = 0;
    for (size_t step = 0; step < plan.size(); ++step) {
        const long begin = reference.stages[step].second;
        const long end = step + 1 < reference.stages.size() ? reference.stages[step + 1].second : reference.end_us;
        for (int k = 0; k < plan[step].kills; ++k) {
            // A restart resumes part of the way into the step, so the moments shrink with the kills planned in it.
            const long span = std::max(0L, (end - begin) / (plan[step].kills + 1));
            const long delay = k == 0 ? 0 : std::uniform_int_distribution<long>(0, span)(random);
            const ChildRun run = run_child(delay, plan[step].stage, plan[step].occurrence);
            if (run.exit_code == 0) {
                continue; // the job finished before the moment came
            }
            ASSERT_EQ(run.exit_code, 128 + 9) << "the job failed instead of being killed:\n" << run.out;
            ++kills;
            ++kills_in_stage[run.last_stage];
        }
    }
    const ChildRun last = run_child(-1);
    ASSERT_EQ(last.exit_code, 0) << last.out;
    EXPECT_EQ(test::folder_bytes(config_->published()), published);
    const std::string id = published.begin()->first.substr(0, 32);
    EXPECT_TRUE(test::published_problems(config_->published(), id, true).empty());
    std::string spread;
    for (const auto &[stage, count] : kills_in_stage)
        spread += stage + ":" + std::to_string(count) + " ";
    RecordProperty("kills", spread);
    std::printf("kills by stage: %s\n", spread.c_str());
    EXPECT_GE(kills, 20) << spread;
    for (const char *stage : {"PREP", "DOWNLOAD", "ONE", "TWO", "THREE", "FINALIZE"})
        EXPECT_GE(kills_in_stage[stage], 1) << stage << " was never interrupted: " << spread;
}

} // namespace
} // namespace zelvane
