// The vocabulary of a processing job: its state, its current step and why it was asked to stop.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// The values and their texts appear in log lines and in the cloud progress item: never renumber them.
enum class JobState : int32_t {
    NOT_STARTED = 0,
    IDLE = 1,
    RUNNING = 2,
    FAILED = 3,
    STOPPED = 4,
    COMPLETED = 5,
    PREVENT_BTL_DOWNLOADS = 6,
    THROTTLE_BTL_DOWNLOADS = 7,
    LOW_DISK_SPACE = 8,
};

enum class JobStage : int32_t {
    DOWNLOAD = 0,
    VERIFY_MD5 = 1,
    PREP = 2,
    ONE = 3,
    TWO = 4,
    THREE = 5,
    FINALIZE = 6,
};

enum class StopReason : int32_t {
    CONTINUE = 0,
    LOW_DISK_SPACE = 1,
    USER_REQUEST = 2,
    ENGINE_DESTRUCT = 3,
    PREVENT_SWITCH = 4,
    THROTTLE_SWITCH = 5,
};

// Values outside the enumeration give "UNKNOWN-{value}".
std::string job_state_name(JobState state);
std::string job_stage_name(JobStage stage);
// Values outside the enumeration give "UNKNOWN", without the value.
std::string stop_reason_name(StopReason reason);

} // namespace zelvane
