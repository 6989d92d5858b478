// Where a job with damaged files goes back to: the damage's own stage when the last checkpoint vouches for that
// stage's input, else an earlier one; each point once a run, and the user told of Force Clean when none is left.
#include "zelvane/server/engine/job/job_fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

using ::testing::HasSubstr;

// Builds checkpoint digests with only the chosen parts filled: each present digest is a string of
// 64 repeated characters, and a recorded merge also carries a size.
StageInputDigests recorded(bool fragmented, bool fragmented_iq, bool merged) {
    StageInputDigests digests;
    if (fragmented)
        digests.fragmented_zlm = std::string(64, 'a');
    if (fragmented_iq)
        digests.fragmented_iqm = std::string(64, 'b');
    if (merged) {
        digests.merged_zlm_size = 88 * 300;
        digests.merged_zlm = std::string(64, 'c');
    }
    return digests;
}

struct RestartCase {
    const char *name;
    int8_t damaged; // the stage the damage asks to begin again
    // Which digests the checkpoint holds, and whether the job has IQ data.
    bool fragmented, fragmented_iq, merged, with_iq;
    // The restart stage the fallback must choose.
    int8_t expected;
};

// The cases show the rule: LEVELN needs the merge recorded, else it falls to STAGE2, and with
// nothing recorded to LEVEL0; STAGE2 needs the IQ index only in a job with IQ.
TEST(JobFallback, GoesBackToTheLatestStageWhoseInputTheCheckpointVouchesFor) {
    const RestartCase cases[] = {
        {"pyramid, all recorded", CHECKPOINT_LEVELN, true, true, true, true, CHECKPOINT_LEVELN},
        {"pyramid, merge unrecorded", CHECKPOINT_LEVELN, true, true, false, true, CHECKPOINT_STAGE2},
        {"pyramid, nothing recorded", CHECKPOINT_LEVELN, false, false, false, false, CHECKPOINT_LEVEL0},
        {"merge, all recorded", CHECKPOINT_STAGE2, true, true, true, true, CHECKPOINT_STAGE2},
        {"merge, IQ index unrecorded in a job with IQ", CHECKPOINT_STAGE2, true, false, true, true, CHECKPOINT_LEVEL0},
        {"merge, IQ index unrecorded in a job without", CHECKPOINT_STAGE2, true, false, true, false, CHECKPOINT_STAGE2},
        {"stage one", CHECKPOINT_LEVEL0, true, true, true, true, CHECKPOINT_LEVEL0},
    };
    for (const RestartCase &c : cases) {
        // A fresh fallback for each case, since a fallback remembers the points it has already
        // gone back to.
        JobFallback fallback;
        // The path and reason only feed the error text; the stage and the digests decide the
        // point.
        const DamagedStageInput damage(c.damaged, "/data/prep/x.zls", "cut short");
        EXPECT_EQ(fallback.restart_point(damage, recorded(c.fragmented, c.fragmented_iq, c.merged), c.with_iq),
                  c.expected)
            << c.name;
    }
}

TEST(JobFallback, GoesOnlyEverEarlierAndThenAsksForForceCleanNamingTheFile) {
    const StageInputDigests all = recorded(true, true, true);
    // One fallback across all calls: LEVELN, then STAGE2, then LEVELN again throws, LEVEL0 is
    // still allowed, and LEVEL0 a second time throws.
    JobFallback fallback;
    EXPECT_EQ(fallback.restart_point(DamagedStageInput(CHECKPOINT_LEVELN, "/p/a-0.zls", "x"), all, true),
              CHECKPOINT_LEVELN);
    EXPECT_EQ(fallback.restart_point(DamagedStageInput(CHECKPOINT_STAGE2, "/p/a.zlm", "x"), all, true),
              CHECKPOINT_STAGE2);
    // The merge made its damage again: the pyramid is no way out, stage one still is.
    EXPECT_THROW(fallback.restart_point(DamagedStageInput(CHECKPOINT_LEVELN, "/p/a-0.zls", "x"), all, true),
                 std::runtime_error);
    EXPECT_EQ(fallback.restart_point(DamagedStageInput(CHECKPOINT_LEVEL0, "/p/fragmented/a.zlm", "x"), all, true),
              CHECKPOINT_LEVEL0);
    try {
        // The error names the damaged file and the reason in the form "path is damaged (reason)".
        fallback.restart_point(DamagedStageInput(CHECKPOINT_LEVEL0, "/p/fragmented/a-0.iqs", "cut short"), all, true);
        FAIL() << "stage one was gone back to twice";
    } catch (const std::runtime_error &error) {
        EXPECT_THAT(error.what(), HasSubstr("/p/fragmented/a-0.iqs is damaged (cut short)"));
        EXPECT_THAT(error.what(), HasSubstr("Run the job again with Force Clean"));
    }
}

TEST(JobFallback, DamageNoStageCanMakeAgainAsksForForceClean) {
    JobFallback fallback;
    try {
        // Damage at CHECKPOINT_KEY_CREATED throws even when every digest is recorded and the job
        // has IQ.
        fallback.restart_point(DamagedStageInput(CHECKPOINT_KEY_CREATED, "/p/a.uuid", "UUID file does not exist"),
                               recorded(true, true, true), true);
        FAIL() << "went back for a file no stage makes";
    } catch (const std::runtime_error &error) {
        EXPECT_THAT(error.what(), HasSubstr("/p/a.uuid is damaged (UUID file does not exist)"));
        EXPECT_THAT(error.what(), HasSubstr("Force Clean"));
    }
}

} // namespace
} // namespace zelvane
