// Hands decoded IQ from the IQ assembler's worker to the extraction through two planes.
// Threads: one writer (the IQ assembler's worker) and one reader (the extraction on the processing worker).
#pragma once

#include "zelvane/client/frontend/view/basic_plane_buffer.h"
#include "zelvane/client/frontend/view/iq_plane.h"

#include <cstdint>
#include <string>

namespace zelvane {

// The hand-over of BasicPlaneBuffer for IQ planes: the reader is the extraction on the processing worker. The
// writer waits in steps of 100 milliseconds, so an abort is seen within that, and unlocks the content itself
// (IQPlane::unlock_content) before it commits.
class IQPlaneBuffer : public BasicPlaneBuffer<IQPlane> {
public:
    IQPlaneBuffer(int32_t tile_width, int32_t tile_height, const std::string &name)
        : BasicPlaneBuffer("IQPlaneBuffer", std::chrono::milliseconds(100), tile_width, tile_height, name) {}

    // Writer: marks the plane it took COMPLETE and wakes waiters; nothing without a plane taken.
    void commit_in_progress_plane();
};

} // namespace zelvane
