// Hands decoded IQ from the IQ assembler's worker to the extraction through two planes.
#pragma once

#include "zelvane/client/frontend/iq_plane.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// The spectrogram's PlaneBuffer contract with IQ planes: one writer (the IQ assembler's worker) and one reader (the
// extraction on the processing worker). Plane A starts NOT_READY and plane B FREE. The writer waits in steps of 100
// milliseconds, so an abort is seen within that; it unlocks the content itself (IQPlane::unlock_content) before it
// commits. Lock order: `mutex`, then a plane's content lock, then its state lock.
class IQPlaneBuffer {
public:
    IQPlaneBuffer(int32_t tile_width, int32_t tile_height, const std::string &name);
    ~IQPlaneBuffer();
    IQPlaneBuffer(const IQPlaneBuffer &) = delete;
    IQPlaneBuffer &operator=(const IQPlaneBuffer &) = delete;

    // Reader: swaps in a completed plane when there is one; null while nothing was ever committed. Throws
    // std::runtime_error when the active plane is in a state the cycle never leaves it in.
    std::shared_ptr<IQPlane> get_active_plane();

    // Writer: waits until the inactive plane is FREE (a warning every 100 milliseconds meanwhile) and returns it
    // IN_PROGRESS; null after abort_in_progress_plane.
    std::shared_ptr<IQPlane> get_in_progress_plane();

    // Writer: marks the plane it took COMPLETE and wakes waiters; nothing without a plane taken.
    void commit_in_progress_plane();

    // Any thread: makes a waiting (or the next waiting) get_in_progress_plane return null.
    void abort_in_progress_plane();

private:
    std::shared_ptr<IQPlane> inactive() { return planes[1 - active_index]; }

    std::shared_ptr<spdlog::logger> logger;
    std::array<std::shared_ptr<IQPlane>, 2> planes;
    std::mutex mutex;
    std::atomic<bool> abort{false};
    std::condition_variable cv;
    int64_t active_index = 0;
    std::shared_ptr<IQPlane> in_progress; // the plane the writer took last; the writer's thread only
};

} // namespace zelvane
