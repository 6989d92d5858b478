// The disk-space monitor of a job.
#include "zelvane/server/engine/disk_space_monitor.h"

#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

// Checks come every this many ticks. run starts its counter at this value, so the first increment
// already reaches it and the first query comes after one tick, not sixty.
constexpr int TICKS_PER_CHECK = 60;

} // namespace

// An empty source is replaced by available_bytes, so run can call source_ without checking it.
DiskSpaceMonitor::DiskSpaceMonitor(std::shared_ptr<spdlog::logger> logger, FreeSpaceSource source,
                                   std::chrono::milliseconds tick)
    : logger_(std::move(logger)), source_(source ? std::move(source) : FreeSpaceSource(&available_bytes)), tick_(tick) {
}

DiskSpaceMonitor::~DiskSpaceMonitor() {
    // Joining here keeps the monitor thread, which uses this object's members, from outliving the
    // object.
    stop();
}

std::uintmax_t DiskSpaceMonitor::available_bytes(const std::filesystem::path &path) {
    return std::filesystem::space(path).available;
}

void DiskSpaceMonitor::start(std::filesystem::path downloads_dir, double min_disk_space_GB,
                             std::function<bool()> keep_running,
                             std::function<void(std::uintmax_t available)> on_low_space) {
    // The earlier thread is joined before stopping_ is cleared, so thread_ can be reassigned and
    // the old loop has already seen its stop.
    stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread(&DiskSpaceMonitor::run, this, std::move(downloads_dir), min_disk_space_GB,
                          std::move(keep_running), std::move(on_low_space));
}

void DiskSpaceMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DiskSpaceMonitor::run(std::filesystem::path downloads_dir, double min_disk_space_GB,
                           std::function<bool()> keep_running, std::function<void(std::uintmax_t)> on_low_space) {
    int ticks = TICKS_PER_CHECK; // so the first check comes after one tick
    while (keep_running()) {
        {
            std::unique_lock lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // Clamps now + tick_ to the latest representable time point, so a very long tick
            // cannot overflow the deadline.
            const auto deadline = now > std::chrono::steady_clock::time_point::max() - tick_
                                      ? std::chrono::steady_clock::time_point::max()
                                      : now + tick_;
            // True only when stop() set stopping_. The loop then ends with no query and no call to
            // on_low_space.
            if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) {
                return;
            }
        }
        ++ticks;
        if (ticks < TICKS_PER_CHECK) {
            logger_->trace("Disk space monitor: {} of {}", ticks, TICKS_PER_CHECK);
            continue;
        }
        std::uintmax_t available = 0;
        try {
            available = source_(downloads_dir);
        } catch (const std::exception &e) {
            // The tick count stays, so the query is repeated at the next tick until it succeeds.
            logger_->warn("Disk space monitor: {}", e.what());
            continue;
        }
        // Compares in units of 1e9 bytes. With a minimum of 2.0 and 1.5e9 bytes available, 2.0 >
        // 1.5, so the callback runs once and the thread ends.
        if (min_disk_space_GB > static_cast<double>(available) * 1e-9) {
            logger_->warn("Low disk space: {} bytes", available);
            on_low_space(available);
            return;
        }
        logger_->trace("Disk space monitor: {} bytes available", available);
        // Resets only after a successful query, so the next query comes 60 ticks later.
        ticks = 0;
    }
}

} // namespace zelvane
