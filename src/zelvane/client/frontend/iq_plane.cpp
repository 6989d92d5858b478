// The IQ plane's state machine and content lock.
#include "zelvane/client/frontend/iq_plane.h"

#include "zelvane/common/loggers.h"

#include <spdlog/spdlog.h>

namespace zelvane {
inline namespace explorer {

// The content is sized from the tile width and height, and the plane starts in the given state.
IQPlane::IQPlane(PlaneState state, int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger("IQPlane", name)), state(state), content(tile_width, tile_height, name) {}

IQPlane::~IQPlane() {
    logger->debug("~IQPlane");
    // Waits for a holder of the content to finish with it.
    std::lock_guard lock(content_mutex);
}

PlaneState IQPlane::get_state() {
    std::lock_guard lock(state_mutex);
    return state;
}

void IQPlane::set_state(PlaneState new_state) {
    logger->debug("set_state({})", plane_state_name(new_state));
    // The content lock comes first, so a state change waits until any holder has called
    // unlock_content and cannot change the state under a reader or writer.
    std::lock_guard content_lock(content_mutex);
    std::lock_guard state_lock(state_mutex);
    logger->debug("set_state({}) from {}", plane_state_name(new_state), plane_state_name(state));
    if (plane_state_change_allowed(state, new_state)) {
        state = new_state;
        logger->debug("set_state: state is now {}. Releasing content_mutex", plane_state_name(state));
    } else {
        logger->warn("set_state: Can't set state to {} from {}", plane_state_name(new_state), plane_state_name(state));
    }
}

IQPlaneContent *IQPlane::lock_and_get_mutable_content() {
    logger->debug("lock_and_get_mutable_content");
    if (get_state() != PlaneState::IN_PROGRESS) {
        logger->warn("lock_and_get_mutable_content: Can't get mutable content when not IN_PROGRESS");
        return nullptr;
    }
    // Returns with content_mutex still held; the caller calls unlock_content once when done, and
    // until then set_state and the destructor block.
    content_mutex.lock();
    return &content;
}

IQPlaneContent *IQPlane::lock_and_get_immutable_content() {
    logger->trace("lock_and_get_immutable_content");
    if (get_state() != PlaneState::ACTIVE) {
        logger->warn("lock_and_get_immutable_content: Can't get immutable content when not ACTIVE");
        return nullptr;
    }
    // This is the same mutex as the mutable path, so readers exclude each other as well as the
    // writer.
    content_mutex.lock();
    return &content;
}

void IQPlane::unlock_content() {
    // The calling thread must hold content_mutex from a non-null lock_and_get call; unlocking a
    // std::mutex otherwise is undefined.
    logger->trace("unlock_content");
    content_mutex.unlock();
}

} // namespace explorer
} // namespace zelvane
