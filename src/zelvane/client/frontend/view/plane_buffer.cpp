// The spectrogram buffer's commit.
#include "zelvane/client/frontend/view/plane_buffer.h"

#include <spdlog/spdlog.h>

namespace zelvane {

void PlaneBuffer::commit_in_progress_plane(PlaneState state) {
    logger->debug("commit_in_progress_plane");
    finish_in_progress_plane(state, true);
}

} // namespace zelvane
