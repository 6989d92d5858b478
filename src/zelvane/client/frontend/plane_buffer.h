// Hands assembled mosaics from a worker to a reader through two planes: one shown, one being filled.
#pragma once

#include "zelvane/client/frontend/plane.h"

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

// One writer (an assembler's worker) and one reader (the GUI thread, or a tag-accepting worker). The writer takes
// the inactive plane once it is FREE, fills it and commits it COMPLETE; only the reader swaps a COMPLETE plane in,
// which frees the one it showed before. Plane A starts NOT_READY and plane B FREE, so the reader sees nothing until
// the first commit. Lock order: `mutex`, then a plane's content lock, then its state lock.
class PlaneBuffer {
public:
    PlaneBuffer(int32_t tile_width, int32_t tile_height, const std::string &name);
    ~PlaneBuffer();
    PlaneBuffer(const PlaneBuffer &) = delete;
    PlaneBuffer &operator=(const PlaneBuffer &) = delete;

    // Reader: swaps in a completed plane when there is one; null while nothing was ever committed. Throws
    // std::runtime_error when the active plane is in a state the cycle never leaves it in.
    std::shared_ptr<Plane> get_active_plane();

    // Writer: waits until the inactive plane is FREE (warning once a second while the reader holds on to it) and
    // returns it IN_PROGRESS; null after abort_in_progress_plane.
    std::shared_ptr<Plane> get_in_progress_plane();

    // Writer: releases the content lock it took on the in-progress plane and sets the plane's state; nothing
    // without a plane taken.
    void commit_in_progress_plane(PlaneState state);

    // Any thread: makes a waiting (or the next waiting) get_in_progress_plane return null.
    void abort_in_progress_plane();

private:
    std::shared_ptr<Plane> inactive() { return planes[1 - active_index]; }

    std::shared_ptr<spdlog::logger> logger;
    std::array<std::shared_ptr<Plane>, 2> planes;
    std::mutex mutex;
    std::atomic<bool> abort{false};
    std::condition_variable cv;
    int64_t active_index = 0;
    // The plane the writer took last; only the writer's thread touches it.
    std::shared_ptr<Plane> in_progress;
};

} // namespace zelvane
