// The per-plane state machine and content lock.
#include "zelvane/client/frontend/plane.h"

#include "zelvane/common/loggers.h"

#include <spdlog/spdlog.h>

namespace zelvane {

const char *plane_state_name(PlaneState state) {
    switch (state) {
    case PlaneState::ACTIVE:
        return "ACTIVE";
    case PlaneState::FREE:
        return "FREE";
    case PlaneState::IN_PROGRESS:
        return "IN_PROGRESS";
    case PlaneState::COMPLETE:
        return "COMPLETE";
    case PlaneState::NOT_READY:
        return "NOT_READY";
    // This case is reached for an integer value outside the named states.
    default:
        return "UNKNOWN";
    }
}

inline namespace explorer {

Plane::Plane(PlaneState state, int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger("Plane", name)), state(state), content(tile_width, tile_height, name) {}

// The lock below is released as soon as it is taken; it only blocks until the content is free,
// before the members are destroyed.
Plane::~Plane() {
    logger->debug("~Plane");
    // Waits for a holder of the content to finish with it.
    std::lock_guard lock(content_mutex);
}

PlaneState Plane::get_state() {
    std::lock_guard lock(state_mutex);
    return state;
}

void Plane::set_state(PlaneState new_state) {
    logger->debug("set_state({})", plane_state_name(new_state));
    // The content lock is taken before the state lock, so a state change waits until any holder of
    // the content has unlocked it.
    std::lock_guard content_lock(content_mutex);
    std::lock_guard state_lock(state_mutex);
    logger->debug("set_state({}) from {}", plane_state_name(new_state), plane_state_name(state));
    const auto old_value = static_cast<int32_t>(state);
    // States move only forward, to the one whose value is one higher, wrapping from 3 to 0, so
    // from 3 only 0 is accepted; any other request is refused with a warning and leaves the state
    // unchanged.
    const bool next_in_cycle = static_cast<int32_t>(new_state) == (old_value + 1) % 4;
    // This is the one move allowed besides that step, and it lets a plane that starts NOT_READY
    // join the cycle.
    const bool first_free = state == PlaneState::NOT_READY && new_state == PlaneState::FREE;
    if (next_in_cycle || first_free) {
        state = new_state;
        logger->debug("set_state: state is now {}. Releasing content_mutex", plane_state_name(state));
    } else {
        logger->warn("set_state: Can't set state to {} from {}", plane_state_name(new_state), plane_state_name(state));
    }
}

PlaneContent *Plane::lock_and_get_mutable_content() {
    logger->debug("lock_and_get_mutable_content");
    // On success this returns with content_mutex held, and the caller must call unlock_content
    // once done; a null return takes no lock and must not be unlocked.
    if (get_state() != PlaneState::IN_PROGRESS) {
        logger->warn("lock_and_get_mutable_content: Can't get mutable content when not IN_PROGRESS");
        return nullptr;
    }
    content_mutex.lock();
    return &content;
}

PlaneContent *Plane::lock_and_get_immutable_content() {
    logger->trace("lock_and_get_immutable_content");
    if (get_state() != PlaneState::ACTIVE) {
        logger->warn("lock_and_get_immutable_content: Can't get immutable content when not ACTIVE");
        return nullptr;
    }
    content_mutex.lock();
    return &content;
}

void Plane::unlock_content() {
    logger->trace("unlock_content");
    content_mutex.unlock();
}

} // namespace explorer
} // namespace zelvane
