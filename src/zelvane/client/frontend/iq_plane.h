// One half of the IQ double buffer: the decoded IQ of a region and the state that says who may touch it.
#pragma once

#include "zelvane/client/frontend/iq_plane_content.h"
#include "zelvane/client/frontend/plane.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// The spectrogram plane's state machine (see Plane) over IQ content. The Engine's IQ accumulator has the same name;
// this namespace keeps the two apart in a program that links both.
inline namespace explorer {

class IQPlane {
public:
    IQPlane(PlaneState state, int32_t tile_width, int32_t tile_height, const std::string &name);
    ~IQPlane();
    IQPlane(const IQPlane &) = delete;
    IQPlane &operator=(const IQPlane &) = delete;

    PlaneState get_state();
    // Refused changes (outside the cycle) are a warning only; the state stays.
    void set_state(PlaneState new_state);

    // Null (with a warning) unless IN_PROGRESS; otherwise locks the content for the caller.
    IQPlaneContent *lock_and_get_mutable_content();
    // Null (with a warning) unless ACTIVE; otherwise locks the content for the caller.
    IQPlaneContent *lock_and_get_immutable_content();
    void unlock_content();

private:
    std::shared_ptr<spdlog::logger> logger;
    std::mutex state_mutex;
    PlaneState state;
    std::mutex content_mutex;
    IQPlaneContent content;
};

} // namespace explorer
} // namespace zelvane
