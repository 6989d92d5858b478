// Text forms of the job vocabulary.
#include "zelvane/server/engine/job_state.h"

#include <fmt/format.h>

namespace zelvane {

// Each enumerator returns inside the switch. Only a value outside the enumeration, such as one
// cast from a stored int32, reaches the formatted fallback: JobState(9) gives "UNKNOWN-9".
std::string job_state_name(JobState state) {
    switch (state) {
    case JobState::NOT_STARTED:
        return "NOT_STARTED";
    case JobState::IDLE:
        return "IDLE";
    case JobState::RUNNING:
        return "RUNNING";
    case JobState::FAILED:
        return "FAILED";
    case JobState::STOPPED:
        return "STOPPED";
    case JobState::COMPLETED:
        return "COMPLETED";
    case JobState::PREVENT_BTL_DOWNLOADS:
        return "PREVENT_BTL_DOWNLOADS";
    case JobState::THROTTLE_BTL_DOWNLOADS:
        return "THROTTLE_BTL_DOWNLOADS";
    case JobState::LOW_DISK_SPACE:
        return "LOW_DISK_SPACE";
    }
    // {:d} on the int32_t cast prints the underlying number in decimal, with its sign when it is
    // negative.
    return fmt::format("UNKNOWN-{:d}", static_cast<int32_t>(state));
}

// Same scheme as job_state_name: JobStage(7) gives "UNKNOWN-7".
std::string job_stage_name(JobStage stage) {
    switch (stage) {
    case JobStage::DOWNLOAD:
        return "DOWNLOAD";
    case JobStage::VERIFY_MD5:
        return "VERIFY_MD5";
    case JobStage::PREP:
        return "PREP";
    case JobStage::ONE:
        return "ONE";
    case JobStage::TWO:
        return "TWO";
    case JobStage::THREE:
        return "THREE";
    case JobStage::FINALIZE:
        return "FINALIZE";
    }
    return fmt::format("UNKNOWN-{:d}", static_cast<int32_t>(stage));
}

// Unlike the two functions above, the fallback drops the value, so different unknown reasons all
// show as the same "UNKNOWN".
std::string stop_reason_name(StopReason reason) {
    switch (reason) {
    case StopReason::CONTINUE:
        return "CONTINUE";
    case StopReason::LOW_DISK_SPACE:
        return "LOW_DISK_SPACE";
    case StopReason::USER_REQUEST:
        return "USER_REQUEST";
    case StopReason::ENGINE_DESTRUCT:
        return "ENGINE_DESTRUCT";
    case StopReason::PREVENT_SWITCH:
        return "PREVENT_SWITCH";
    case StopReason::THROTTLE_SWITCH:
        return "THROTTLE_SWITCH";
    }
    return "UNKNOWN";
}

} // namespace zelvane
