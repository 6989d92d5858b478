// Texts of the job vocabulary, including values outside the enumerations.
#include "zelvane/server/engine/job_state.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// The raw int32 values are cast to JobState, so numbers outside the enumeration reach
// job_state_name; an unknown value prints as UNKNOWN- followed by the number, which makes -1 come
// out as UNKNOWN--1 with two dashes.
TEST(JobStateTest, StateNamesIncludingUnknownValues) {
    const struct {
        int32_t value;
        const char *text;
    } cases[] = {
        {0, "NOT_STARTED"},
        {1, "IDLE"},
        {2, "RUNNING"},
        {3, "FAILED"},
        {4, "STOPPED"},
        {5, "COMPLETED"},
        {6, "PREVENT_BTL_DOWNLOADS"},
        {7, "THROTTLE_BTL_DOWNLOADS"},
        {8, "LOW_DISK_SPACE"},
        {9, "UNKNOWN-9"},
        {12, "UNKNOWN-12"},
        {-1, "UNKNOWN--1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(job_state_name(static_cast<JobState>(c.value)), c.text) << c.value;
    }
}

// Stage names follow the same rule: 7 lies past FINALIZE, the last stage listed, and becomes
// UNKNOWN-7.
TEST(JobStateTest, StageNamesIncludingUnknownValues) {
    const struct {
        int32_t value;
        const char *text;
    } cases[] = {
        {0, "DOWNLOAD"}, {1, "VERIFY_MD5"}, {2, "PREP"},      {3, "ONE"},         {4, "TWO"},
        {5, "THREE"},    {6, "FINALIZE"},   {7, "UNKNOWN-7"}, {-1, "UNKNOWN--1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(job_stage_name(static_cast<JobStage>(c.value)), c.text) << c.value;
    }
}

// stop_reason_name differs from the other two: every value it does not know, 6 and -1 alike, gives
// plain UNKNOWN with no number appended.
TEST(JobStateTest, StopReasonNamesUnknownHasNoNumber) {
    const struct {
        int32_t value;
        const char *text;
    } cases[] = {
        {0, "CONTINUE"},       {1, "LOW_DISK_SPACE"},  {2, "USER_REQUEST"}, {3, "ENGINE_DESTRUCT"},
        {4, "PREVENT_SWITCH"}, {5, "THROTTLE_SWITCH"}, {6, "UNKNOWN"},      {-1, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stop_reason_name(static_cast<StopReason>(c.value)), c.text) << c.value;
    }
}

} // namespace
} // namespace zelvane
