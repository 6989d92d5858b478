// The IQ buffer's commit.
#include "zelvane/client/frontend/view/iq_plane_buffer.h"

#include <spdlog/spdlog.h>

namespace zelvane {

void IQPlaneBuffer::commit_in_progress_plane() {
    logger->debug("commit_in_progress_plane");
    finish_in_progress_plane(PlaneState::COMPLETE, false);
}

} // namespace zelvane
