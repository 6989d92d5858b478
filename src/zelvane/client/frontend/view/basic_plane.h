// The state machine and content lock shared by the spectrogram and IQ planes of the view's double buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

enum class PlaneState : int32_t { NOT_READY = -1, ACTIVE = 0, FREE = 1, IN_PROGRESS = 2, COMPLETE = 3 };

// "ACTIVE", "FREE", "IN_PROGRESS", "COMPLETE", "NOT_READY"; "UNKNOWN" for any other value.
const char *plane_state_name(PlaneState state);

// The cycle FREE -> IN_PROGRESS -> COMPLETE -> ACTIVE -> FREE, and NOT_READY -> ACTIVE or FREE.
bool plane_state_change_allowed(PlaneState from, PlaneState to);

// States cycle FREE -> IN_PROGRESS (writer took it) -> COMPLETE (writer committed) -> ACTIVE (reader swapped it in)
// -> FREE, and a new plane goes NOT_READY -> ACTIVE or FREE. `content_mutex` is held by whoever works on the content,
// from a lock_and_get_* call until unlock_content (or the commit), and always released by the thread that took it.
// A state change takes `content_mutex` first, so it waits until nobody works on the content. Instantiated for
// PlaneContent and IQPlaneContent only.
template <typename Content> class BasicPlane {
public:
    // `component` names the logger ("Plane", "IQPlane"); the content is made from the tile size and the name.
    BasicPlane(const char *component, PlaneState state, int32_t tile_width, int32_t tile_height,
               const std::string &name);
    ~BasicPlane();
    BasicPlane(const BasicPlane &) = delete;
    BasicPlane &operator=(const BasicPlane &) = delete;

    PlaneState get_state();
    // Refused changes (outside the cycle) are a warning only; the state stays.
    void set_state(PlaneState new_state);

    // Null (with a warning) unless IN_PROGRESS; otherwise locks the content for the caller.
    Content *lock_and_get_mutable_content();
    // Null (with a warning) unless ACTIVE; otherwise locks the content for the caller.
    Content *lock_and_get_immutable_content();
    void unlock_content();

private:
    std::shared_ptr<spdlog::logger> logger;
    const char *component;
    std::mutex state_mutex;
    PlaneState state;
    std::mutex content_mutex;
    Content content;
};

} // namespace zelvane
