// The download heartbeat thread.
#include "zelvane/server/engine/download_heartbeat.h"

#include "zelvane/server/engine/download_governance.h"

#include <spdlog/spdlog.h>

namespace zelvane {

DownloadHeartbeat::DownloadHeartbeat(DownloadGovernance &governance, std::function<double()> total_rate,
                                     std::function<void(StopReason)> request_stop, std::chrono::milliseconds period,
                                     std::shared_ptr<spdlog::logger> logger)
    : governance_(governance), total_rate_(std::move(total_rate)), request_stop_(std::move(request_stop)),
      period_(period), logger_(std::move(logger)) {}

DownloadHeartbeat::~DownloadHeartbeat() {
    stop();
}

void DownloadHeartbeat::start() {
    // Joins any previous thread before flag_ is set and thread_ is reassigned.
    stop();
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    thread_ = std::thread(&DownloadHeartbeat::run, this);
}

void DownloadHeartbeat::stop() {
    // Returns before logging when no thread was started or it was already joined.
    if (!thread_.joinable()) {
        return;
    }
    logger_->debug("Joining download_thread");
    {
        std::lock_guard lock(mutex_);
        logger_->debug("tell download thread to stop...");
        // Cleared under the mutex the wait holds, so the clear cannot fall between the thread's
        // predicate check and its sleep and be missed.
        flag_ = false;
    }
    logger_->debug("notify download thread...");
    wake_.notify_all();
    logger_->debug("join download thread...");
    thread_.join();
    logger_->debug("download thread joined.");
}

void DownloadHeartbeat::run() {
    while (flag_) {
        logger_->debug("Download heartbeat");
        // The switch and the throttle are asked before the first wait, so a pass is checked as
        // soon as it begins.
        if (governance_.check_download_switch()) {
            logger_->warn("Prevent switch detected. Stopping download");
            // The stop is requested, then the loop ends; send_inactive still runs below.
            request_stop_(StopReason::PREVENT_SWITCH);
            break;
        }
        if (governance_.query_throttle(total_rate_())) {
            logger_->warn("Throttle BTL download triggered. Stopping download");
            request_stop_(StopReason::THROTTLE_SWITCH);
            break;
        }
        std::unique_lock lock(mutex_);
        // A fixed deadline, so that spurious wake-ups do not shorten the period.
        const auto deadline = std::chrono::steady_clock::now() + period_;
        wake_.wait_until(lock, deadline, [this] { return !flag_; });
        if (!flag_) {
            logger_->debug("Download not running, exit download_heartbeat thread");
            break;
        }
        // Read with the lock still held, after each wait. A stop during the wait leaves the
        // previous value.
        last_total_rate_ = total_rate_();
    }
    // Every way out of the loop reaches this line, so "inactive" is sent once per thread.
    governance_.send_inactive(last_total_rate_);
}

} // namespace zelvane
