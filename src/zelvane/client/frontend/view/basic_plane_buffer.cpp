// The double buffers' hand-over between an assembling worker and its reader.
#include "zelvane/client/frontend/view/basic_plane_buffer.h"

#include "zelvane/client/frontend/view/iq_plane.h"
#include "zelvane/client/frontend/view/plane.h"
#include "zelvane/common/base/loggers.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelvane {

template <typename PlaneT>
BasicPlaneBuffer<PlaneT>::BasicPlaneBuffer(const char *component, std::chrono::milliseconds wait_step,
                                           int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger(component, name)), component(component),
      wait_step(wait_step), planes{
                                std::make_shared<PlaneT>(PlaneState::NOT_READY, tile_width, tile_height, name + "-A"),
                                std::make_shared<PlaneT>(PlaneState::FREE, tile_width, tile_height, name + "-B")} {}

template <typename PlaneT> BasicPlaneBuffer<PlaneT>::~BasicPlaneBuffer() {
    logger->debug("~{}", component);
    planes[0].reset();
    planes[1].reset();
}

template <typename PlaneT> std::shared_ptr<PlaneT> BasicPlaneBuffer<PlaneT>::get_active_plane() {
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

template <typename PlaneT> std::shared_ptr<PlaneT> BasicPlaneBuffer<PlaneT>::get_in_progress_plane() {
    logger->debug("get_in_progress_plane");
    std::unique_lock lock(mutex);
    auto plane = inactive();
    auto deadline = std::chrono::steady_clock::now() + wait_step;
    const auto aborted = [&] {
        if (!abort) {
            return false;
        }
        logger->debug("get_in_progress_plane: Aborting in progress plane");
        abort = false;
        return true;
    };
    while (plane->get_state() != PlaneState::FREE) {
        // Before the first wait too: an abort that came before the writer began to wait ends it at once, not a step
        // later.
        if (aborted()) {
            return nullptr;
        }
        const bool timed_out = cv.wait_until(lock, deadline) == std::cv_status::timeout;
        if (aborted()) {
            return nullptr;
        }
        // The reader may have swapped planes since the last look.
        plane = inactive();
        if (plane->get_state() == PlaneState::FREE) {
            break;
        }
        if (timed_out) {
            deadline = std::chrono::steady_clock::now() + wait_step;
            logger->warn("get_in_progress_plane: Timed out waiting for inactive plane to be free: {}",
                         plane_state_name(plane->get_state()));
        }
    }
    plane->set_state(PlaneState::IN_PROGRESS);
    in_progress = plane;
    return plane;
}

template <typename PlaneT> void BasicPlaneBuffer<PlaneT>::finish_in_progress_plane(PlaneState state, bool unlock) {
    std::shared_ptr<PlaneT> plane = std::move(in_progress);
    if (!plane) {
        return;
    }
    // The content lock is let go before the buffer's mutex is taken, keeping the lock order (buffer, then content).
    // The plane stays IN_PROGRESS meanwhile, so the reader neither touches it nor swaps it in.
    if (unlock) {
        plane->unlock_content();
    }
    std::lock_guard lock(mutex);
    plane->set_state(state);
    cv.notify_all();
}

template <typename PlaneT> void BasicPlaneBuffer<PlaneT>::abort_in_progress_plane() {
    logger->debug("abort_in_progress_plane");
    abort = true;
    // Notified under the mutex, so that a writer between its test of the flag and its wait still wakes at once.
    std::lock_guard lock(mutex);
    cv.notify_all();
}

template class BasicPlaneBuffer<Plane>;
template class BasicPlaneBuffer<IQPlane>;

} // namespace zelvane
