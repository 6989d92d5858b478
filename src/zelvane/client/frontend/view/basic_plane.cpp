// The plane state machine, for both kinds of plane content.
#include "zelvane/client/frontend/view/basic_plane.h"

#include "zelvane/client/frontend/view/iq_plane_content.h"
#include "zelvane/client/frontend/view/plane_content.h"
#include "zelvane/common/base/loggers.h"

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
    default:
        return "UNKNOWN";
    }
}

bool plane_state_change_allowed(PlaneState from, PlaneState to) {
    // The cycle follows from the enumerator values, each state going to its successor mod 4:
    // COMPLETE (3) gives (3 + 1) % 4 = 0, ACTIVE. NOT_READY (-1) gives (-1 + 1) % 4 = 0, so
    // NOT_READY to ACTIVE passes the same test, and the second clause adds NOT_READY to FREE.
    const bool next_in_cycle = static_cast<int32_t>(to) == (static_cast<int32_t>(from) + 1) % 4;
    return next_in_cycle || (from == PlaneState::NOT_READY && to == PlaneState::FREE);
}

template <typename Content>
BasicPlane<Content>::BasicPlane(const char *component, PlaneState state, int32_t tile_width, int32_t tile_height,
                                const std::string &name)
    : logger(get_child_logger(component, name)), component(component), state(state),
      content(tile_width, tile_height, name) {}

template <typename Content> BasicPlane<Content>::~BasicPlane() {
    logger->debug("~{}", component);
    // Waits for a holder of the content to finish with it.
    std::lock_guard lock(content_mutex);
}

template <typename Content> PlaneState BasicPlane<Content>::get_state() {
    std::lock_guard lock(state_mutex);
    return state;
}

template <typename Content> void BasicPlane<Content>::set_state(PlaneState new_state) {
    logger->debug("set_state({})", plane_state_name(new_state));
    // The content lock is taken before the state lock. get_state takes the state lock alone, so a
    // state query is not held up by whoever works on the content.
    std::lock_guard content_lock(content_mutex);
    std::lock_guard state_lock(state_mutex);
    logger->debug("set_state({}) from {}", plane_state_name(new_state), plane_state_name(state));
    // A refused change only logs, so a caller learns of it only by reading the state back.
    if (plane_state_change_allowed(state, new_state)) {
        state = new_state;
        logger->debug("set_state: state is now {}. Releasing content_mutex", plane_state_name(state));
    } else {
        logger->warn("set_state: Can't set state to {} from {}", plane_state_name(new_state), plane_state_name(state));
    }
}

// On success the caller returns holding content_mutex and must call unlock_content, or have the
// buffer commit the plane. On null nothing is held, so nothing is to be unlocked.
template <typename Content> Content *BasicPlane<Content>::lock_and_get_mutable_content() {
    logger->debug("lock_and_get_mutable_content");
    if (get_state() != PlaneState::IN_PROGRESS) {
        logger->warn("lock_and_get_mutable_content: Can't get mutable content when not IN_PROGRESS");
        return nullptr;
    }
    // Blocks while set_state or another holder has the content.
    content_mutex.lock();
    return &content;
}

template <typename Content> Content *BasicPlane<Content>::lock_and_get_immutable_content() {
    logger->trace("lock_and_get_immutable_content");
    if (get_state() != PlaneState::ACTIVE) {
        logger->warn("lock_and_get_immutable_content: Can't get immutable content when not ACTIVE");
        return nullptr;
    }
    content_mutex.lock();
    return &content;
}

// Pairs only with a non-null lock_and_get_* on the same thread, since unlocking a std::mutex the
// thread does not hold is undefined behaviour.
template <typename Content> void BasicPlane<Content>::unlock_content() {
    logger->trace("unlock_content");
    content_mutex.unlock();
}

// The member templates are defined only in this file, so these two are the only plane kinds other
// files can link against.
template class BasicPlane<PlaneContent>;
template class BasicPlane<IQPlaneContent>;

} // namespace zelvane
