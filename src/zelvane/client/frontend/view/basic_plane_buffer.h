// The hand-over of the view's double buffers: two planes, one read, one filled; shared by the spectrogram and IQ
// buffers.
#pragma once

#include "zelvane/client/frontend/view/basic_plane.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// One writer (an assembler's worker) and one reader. The writer takes the inactive plane once it is FREE, fills it
// and commits it COMPLETE; only the reader swaps a COMPLETE plane in, which frees the one it read before. Plane A
// starts NOT_READY and plane B FREE, so the reader sees nothing until the first commit. The writer waits in steps of
// `wait_step`, warning after each, and sees an abort at once. Lock order: `mutex`, then a plane's content lock, then
// its state lock. Instantiated for Plane and IQPlane only.
template <typename PlaneT> class BasicPlaneBuffer {
public:
    BasicPlaneBuffer(const char *component, std::chrono::milliseconds wait_step, int32_t tile_width,
                     int32_t tile_height, const std::string &name);
    ~BasicPlaneBuffer();
    BasicPlaneBuffer(const BasicPlaneBuffer &) = delete;
    BasicPlaneBuffer &operator=(const BasicPlaneBuffer &) = delete;

    // Reader: swaps in a completed plane when there is one; null while nothing was ever committed. Throws
    // std::runtime_error when the active plane is in a state the cycle never leaves it in.
    std::shared_ptr<PlaneT> get_active_plane();

    // Writer: waits until the inactive plane is FREE and returns it IN_PROGRESS; null after abort_in_progress_plane.
    std::shared_ptr<PlaneT> get_in_progress_plane();

    // Any thread: makes a waiting (or the next waiting) get_in_progress_plane return null.
    void abort_in_progress_plane();

protected:
    // Writer: gives the plane it took last the state and wakes waiters; `unlock` first releases the content lock the
    // writer holds. Nothing without a plane taken.
    void finish_in_progress_plane(PlaneState state, bool unlock);

    std::shared_ptr<spdlog::logger> logger;

private:
    std::shared_ptr<PlaneT> inactive() { return planes[1 - active_index]; }

    const char *component;
    std::chrono::milliseconds wait_step;
    std::array<std::shared_ptr<PlaneT>, 2> planes;
    std::mutex mutex;
    std::atomic<bool> abort{false};
    std::condition_variable cv;
    int64_t active_index = 0;
    std::shared_ptr<PlaneT> in_progress; // the plane the writer took last; the writer's thread only
};

} // namespace zelvane
