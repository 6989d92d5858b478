// One half of the view's double buffer: a mosaic and the state that says who may touch it.
// Threads: as BasicPlane: the state under the plane's mutex, the content only to the holder of its lock.
#pragma once

#include "zelvane/client/frontend/view/basic_plane.h"
#include "zelvane/client/frontend/view/plane_content.h"

#include <cstdint>
#include <string>

namespace zelvane {

// The Engine's level-0 accumulator is also called Plane; this namespace keeps the two apart in a program or test
// that links both.
inline namespace explorer {

// The state machine of BasicPlane over a spectrogram mosaic; logs as "Plane".
class Plane : public BasicPlane<PlaneContent> {
public:
    Plane(PlaneState state, int32_t tile_width, int32_t tile_height, const std::string &name)
        : BasicPlane("Plane", state, tile_width, tile_height, name) {}
};

} // namespace explorer
} // namespace zelvane
