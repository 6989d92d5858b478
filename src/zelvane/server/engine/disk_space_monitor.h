// The thread that watches the free space of the downloads folder's volume for the whole of a job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

// Wakes once a tick (a second) and asks the file system once every 60 ticks, the first time after one tick. When
// the space available to the program falls below the minimum it calls `on_low_space` once and ends. A failing query
// is only logged and asked again at the next tick. The loop also ends when `keep_running` turns false (the job has
// ended; noticed within one tick) or at stop(), which wakes it at once: each monitor has its own end signal, so a
// new job never waits for the previous job's monitor to notice.
// start and stop belong to one thread (the job controller's); the callbacks run on the monitor thread.
class DiskSpaceMonitor {
public:
    // Bytes available to the program on the volume of the path; throws (a file-system error) when it cannot tell.
    using FreeSpaceSource = std::function<std::uintmax_t(const std::filesystem::path &)>;

    explicit DiskSpaceMonitor(std::shared_ptr<spdlog::logger> logger, FreeSpaceSource source = {},
                              std::chrono::milliseconds tick = std::chrono::seconds(1));
    ~DiskSpaceMonitor();
    DiskSpaceMonitor(const DiskSpaceMonitor &) = delete;
    DiskSpaceMonitor &operator=(const DiskSpaceMonitor &) = delete;

    // Stops a monitor still running, then starts a new one. `min_disk_space_GB` is in units of 1e9 bytes.
    void start(std::filesystem::path downloads_dir, double min_disk_space_GB, std::function<bool()> keep_running,
               std::function<void(std::uintmax_t available)> on_low_space);
    void stop();

    // The space the file system reports through std::filesystem::space.
    static std::uintmax_t available_bytes(const std::filesystem::path &path);

private:
    void run(std::filesystem::path downloads_dir, double min_disk_space_GB, std::function<bool()> keep_running,
             std::function<void(std::uintmax_t)> on_low_space);

    const std::shared_ptr<spdlog::logger> logger_;
    const FreeSpaceSource source_;
    const std::chrono::milliseconds tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zelvane
