// Hands assembled mosaics from a worker to a reader through two planes: one shown, one being filled.
#pragma once

#include "zelvane/client/frontend/view/basic_plane_buffer.h"
#include "zelvane/client/frontend/view/plane.h"

#include <cstdint>
#include <string>

namespace zelvane {

// The hand-over of BasicPlaneBuffer for spectrogram planes. Readers: the GUI thread, or a tag-accepting worker. The
// writer waits in steps of 1 second.
class PlaneBuffer : public BasicPlaneBuffer<Plane> {
public:
    PlaneBuffer(int32_t tile_width, int32_t tile_height, const std::string &name)
        : BasicPlaneBuffer("PlaneBuffer", std::chrono::seconds(1), tile_width, tile_height, name) {}

    // Writer: releases the content lock it took on the in-progress plane and sets the plane's state.
    void commit_in_progress_plane(PlaneState state);
};

} // namespace zelvane
