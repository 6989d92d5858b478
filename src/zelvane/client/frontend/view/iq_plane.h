// One half of the IQ double buffer: the decoded IQ of a region and the state that says who may touch it.
// Threads: as BasicPlane: the state under the plane's mutex, the content only to the holder of its lock.
#pragma once

#include "zelvane/client/frontend/view/basic_plane.h"
#include "zelvane/client/frontend/view/iq_plane_content.h"

#include <cstdint>
#include <string>

namespace zelvane {

// The Engine's IQ accumulator has the same name; this namespace keeps the two apart in a program that links both.
inline namespace explorer {

// The state machine of BasicPlane over IQ content; logs as "IQPlane".
class IQPlane : public BasicPlane<IQPlaneContent> {
public:
    IQPlane(PlaneState state, int32_t tile_width, int32_t tile_height, const std::string &name)
        : BasicPlane("IQPlane", state, tile_width, tile_height, name) {}
};

} // namespace explorer
} // namespace zelvane
