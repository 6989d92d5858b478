// What the job panel reads of the job controller: state, stage, texts and the progress records of the current job.
#pragma once

#include "zelvane/server/engine/job_params.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/engine/job_state.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;

// State, stage, the progress records and the times are single values that any thread reads whole without a lock
// (each is atomic). The texts and the job's parameters change only under `mutex`; another thread copies them through
// the getters, which take it.
struct EngineStatus {
    explicit EngineStatus(bool iq_default) : job_params(iq_default) {}

    mutable std::mutex mutex; // the engine mutex
    std::atomic<JobState> state{JobState::NOT_STARTED};
    std::atomic<JobStage> stage{JobStage::DOWNLOAD};
    std::string error_msg;
    JobParams job_params;
    std::string collection_id;
    std::string prep_dir;
    std::string public_dir;
    std::atomic<int64_t> start_time{0}; // seconds since 1970
    std::atomic<int64_t> duration{0};   // seconds, as of the last progress item

    PrepProgress prep;
    StageProgress one;
    StageProgress two;
    StageProgress three;
    FinalizeProgress finalize;

    std::shared_ptr<AnonAwsAuthenticator> login; // empty in local-only work
    std::shared_ptr<spdlog::logger> progress_logger;

    std::string error_text() const {
        std::lock_guard lock(mutex);
        return error_msg;
    }
    std::string collection_id_text() const {
        std::lock_guard lock(mutex);
        return collection_id;
    }
    std::string prep_dir_text() const {
        std::lock_guard lock(mutex);
        return prep_dir;
    }
    std::string public_dir_text() const {
        std::lock_guard lock(mutex);
        return public_dir;
    }
};

} // namespace zelvane
