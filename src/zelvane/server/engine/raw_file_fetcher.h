// The job's DOWNLOAD step as the job controller sees it: something that brings every raw file of the job into the
// downloads folder, verified, and says how that ended. The archive downloader and the local-file check implement it.
#pragma once

#include "zelvane/server/engine/job_params.h"
#include "zelvane/server/engine/job_state.h"

#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;

// Results of a fetch; the job controller turns them into the job's final state when they are not FETCH_COMPLETE.
inline constexpr int FETCH_COMPLETE = 1;  // every file present and verified
inline constexpr int FETCH_STOPPED = 7;   // stopped by the user or the Engine's destruction
inline constexpr int FETCH_PREVENTED = 8; // stopped by the remote download switch
inline constexpr int FETCH_THROTTLED = 9; // stopped by the remote throttle
inline constexpr int FETCH_FAILED = 0;    // any other value: the download failed

// What a fetch may use of the job controller. Every callback is safe to call from the job thread.
struct FetchContext {
    const JobParams &params;                 // the job's files (set order) and parameters
    std::string downloads_dir;               // the current local backend's downloads folder
    std::function<StopReason()> stop;        // the stop reason asked for so far; poll it at least every 500 ms
    std::function<void(JobStage)> set_stage; // also writes the progress item
    std::function<void(const std::string &)> set_error_message; // the user's message about the job
    std::shared_ptr<AnonAwsAuthenticator> login;                // empty in local-only work
    std::shared_ptr<spdlog::logger> logger;
};

class RawFileFetcher {
public:
    virtual ~RawFileFetcher() = default;

    // Runs on the job thread. Returns one of the results above. With the stop reason LOW_DISK_SPACE it throws
    // std::runtime_error "low disk space during download". Other failures are a result, not an exception.
    virtual int fetch(const FetchContext &context) = 0;
};

} // namespace zelvane
