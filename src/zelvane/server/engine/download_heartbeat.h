// The thread that asks the remote switch and the remote throttle, at the start of a download pass and then once a
// period, whether the download may go on.
#pragma once

#include "zelvane/server/engine/job_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

class DownloadGovernance;

// One thread per pass: start when the pass begins, stop on every way out of it (the destructor stops too). When the
// switch or the throttle says no, the thread asks for a stop with PREVENT_SWITCH or THROTTLE_SWITCH and ends by
// itself; whatever ends it, it sends "inactive" last. start and stop belong to the job thread.
class DownloadHeartbeat {
public:
    // `total_rate` is read under the heartbeat mutex (it may take the download list mutex inside).
    DownloadHeartbeat(DownloadGovernance &governance, std::function<double()> total_rate,
                      std::function<void(StopReason)> request_stop, std::chrono::milliseconds period,
                      std::shared_ptr<spdlog::logger> logger);
    ~DownloadHeartbeat();
    DownloadHeartbeat(const DownloadHeartbeat &) = delete;
    DownloadHeartbeat &operator=(const DownloadHeartbeat &) = delete;

    void start();
    // Clears the flag, wakes the thread and joins it; nothing when no thread runs.
    void stop();

    // The total rate the thread computed after its last wait.
    double last_total_rate() const { return last_total_rate_; }
    void reset_last_total_rate() { last_total_rate_ = 0.0; }

private:
    void run();

    DownloadGovernance &governance_;
    const std::function<double()> total_rate_;
    const std::function<void(StopReason)> request_stop_;
    const std::chrono::milliseconds period_;
    const std::shared_ptr<spdlog::logger> logger_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> flag_{false};
    std::atomic<double> last_total_rate_{0.0};
    std::thread thread_;
};

} // namespace zelvane
