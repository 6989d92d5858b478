// Resets of the progress records at job start.
#include "zelvane/server/engine/job_progress.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// Each reset zeroes the figures carried over from the last job; StageProgress and FinalizeProgress
// also take the given time as their new start, while PrepProgress takes no time.
TEST(JobProgressTest, ResetsClearFiguresOfThePreviousJobAndStampTheStart) {
    PrepProgress prep;
    prep.file_index = 3;
    prep.total_area = 7.5;
    prep.reset();
    EXPECT_EQ(prep.file_index, 0);
    EXPECT_EQ(prep.total_area, 0.0);

    StageProgress stage;
    stage.done = true;
    stage.value = 42.0;
    stage.checkpoints = 9;
    stage.start_time = 1;
    stage.elapsed = 100;
    // reset clears done, value, checkpoints and elapsed, and stores the passed time as start_time,
    // whatever start_time held before.
    stage.reset(1700000000);
    EXPECT_FALSE(stage.done);
    EXPECT_EQ(stage.value, 0.0);
    EXPECT_EQ(stage.checkpoints, 0u);
    EXPECT_EQ(stage.start_time, 1700000000);
    EXPECT_EQ(stage.elapsed, 0);

    FinalizeProgress fin;
    fin.file_index = 2;
    fin.file_count = 5;
    fin.elapsed = 8;
    // file_count is cleared along with the index, so the finalize step must set it again for the
    // new job.
    fin.reset(1700000001);
    EXPECT_EQ(fin.file_index, 0);
    EXPECT_EQ(fin.file_count, 0);
    EXPECT_EQ(fin.start_time, 1700000001);
    EXPECT_EQ(fin.elapsed, 0);
}

// value adds up the amounts of a stage as a running sum, and checkpoints counts the steps taken;
// both start from zero after reset.
TEST(JobProgressTest, StageOneAccumulatesAreaAndCheckpoints) {
    StageProgress stage;
    stage.reset(unix_time_now());
    stage.value += 1.5e6;
    stage.value += 0.5e6;
    ++stage.checkpoints;
    ++stage.checkpoints;
    // 1.5e6 plus 0.5e6 gives 2.0e6; EXPECT_DOUBLE_EQ allows rounding of the sum.
    EXPECT_DOUBLE_EQ(stage.value, 2.0e6);
    EXPECT_EQ(stage.checkpoints, 2u);
    EXPECT_GT(stage.start_time, 1600000000); // a real clock, not zero
}

} // namespace
} // namespace zelvane
