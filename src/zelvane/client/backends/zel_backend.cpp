// The process-wide public cloud backend slot.
#include "zelvane/client/backends/zel_backend.h"

namespace zelvane {

ZelBackend &zel_backend() {
    static ZelBackend slot;
    return slot;
}

std::shared_ptr<CentralHashSource> current_central_hashes() {
    auto &slot = zel_backend();
    std::lock_guard lock(slot.mutex);
    return slot.hashes;
}

} // namespace zelvane
