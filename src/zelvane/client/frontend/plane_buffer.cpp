// The double buffer's hand-over between the assembling worker and the reader.
#include "zelvane/client/frontend/plane_buffer.h"

#include "zelvane/common/loggers.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

namespace zelvane {

PlaneBuffer::PlaneBuffer(int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger("PlaneBuffer", name)), planes{std::make_shared<Plane>(PlaneState::NOT_READY, tile_width,
                                                                                    tile_height, name + "-A"),
                                                            std::make_shared<Plane>(PlaneState::FREE, tile_width,
                                                                                    tile_height, name + "-B")} {}

PlaneBuffer::~PlaneBuffer() {
    logger->debug("~PlaneBuffer");
    planes[0].reset();
    planes[1].reset();
}

std::shared_ptr<Plane> PlaneBuffer::get_active_plane() {
    logger->trace("get_active_plane");
    std::lock_guard lock(mutex);
    if (inactive()->get_state() == PlaneState::COMPLETE) {
        logger->debug("get_active_plane: Inactive plane is complete");
        planes[active_index]->set_state(PlaneState::FREE);
        cv.notify_all();
        active_index = 1 - active_index;
        planes[active_index]->set_state(PlaneState::ACTIVE);
        return planes[active_index];
    }
    switch (planes[active_index]->get_state()) {
    case PlaneState::NOT_READY:
        logger->debug("get_active_plane: Active plane is not ready");
        return nullptr;
    case PlaneState::ACTIVE:
        logger->trace("get_active_plane: use existing active plane");
        return planes[active_index];
    default:
        throw std::runtime_error("get_active_plane: plane_buffer is in an unexpected state");
    }
}

std::shared_ptr<Plane> PlaneBuffer::get_in_progress_plane() {
    logger->debug("get_in_progress_plane");
    std::unique_lock lock(mutex);
    auto plane = inactive();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (plane->get_state() != PlaneState::FREE) {
        // The reader may have swapped planes since the last look.
        plane = inactive();
        const bool timed_out = cv.wait_until(lock, deadline) == std::cv_status::timeout;
        if (abort) {
            logger->debug("get_in_progress_plane: Aborting in progress plane");
            abort = false;
            return nullptr;
        }
        plane = inactive();
        if (plane->get_state() == PlaneState::FREE) {
            break;
        }
        if (timed_out) {
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            logger->warn("get_in_progress_plane: Timed out waiting for inactive plane to be free: {}",
                         plane_state_name(plane->get_state()));
        }
    }
    plane->set_state(PlaneState::IN_PROGRESS);
    in_progress = plane;
    return plane;
}

void PlaneBuffer::commit_in_progress_plane(PlaneState state) {
    logger->debug("commit_in_progress_plane");
    // The content lock is let go before the buffer's mutex is taken, keeping the lock order (buffer, then content).
    // The plane stays IN_PROGRESS meanwhile, so the reader neither touches it nor swaps it in.
    std::shared_ptr<Plane> plane = std::move(in_progress);
    if (!plane) {
        return;
    }
    plane->unlock_content();
    std::lock_guard lock(mutex);
    plane->set_state(state);
    cv.notify_all();
}

void PlaneBuffer::abort_in_progress_plane() {
    logger->debug("abort_in_progress_plane");
    abort = true;
    // Notified under the mutex, so that a writer between its test of the flag and its wait still wakes at once.
    std::lock_guard lock(mutex);
    cv.notify_all();
}

} // namespace zelvane
