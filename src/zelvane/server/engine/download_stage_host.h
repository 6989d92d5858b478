// What the download stage needs of the job controller that runs it.
#pragma once

#include "zelvane/server/engine/job_state.h"

#include <string>

namespace zelvane {

// Implemented by the job controller. stop_reason and request_stop are called from the job thread and the heartbeat
// thread; the others from the job thread only.
class DownloadStageHost {
public:
    virtual ~DownloadStageHost() = default;

    virtual StopReason stop_reason() const = 0;
    virtual void request_stop(StopReason reason) = 0;
    // Sets the job's stage and writes the progress item.
    virtual void set_stage(JobStage stage) = 0;
    // Replaces the message shown to the user about the job.
    virtual void set_error_message(const std::string &text) = 0;
    // The download ended without success: the job is no longer running.
    virtual void clear_running() = 0;
};

} // namespace zelvane
