// Classifying failures of the shared safe file write.
#include "zelvane/server/engine/safe_write_failure.h"

#include <string_view>

namespace zelvane {

SafeWriteStep safe_write_failed_step(const std::exception &error) {
    // The shared writer reports "Unable to write {path}: {step} failed: {reason}".
    const std::string_view text = error.what();
    if (text.find(": open failed") != std::string_view::npos) {
        return SafeWriteStep::OPEN;
    }
    if (text.find(": rename failed") != std::string_view::npos) {
        return SafeWriteStep::RENAME;
    }
    return SafeWriteStep::WRITE;
}

} // namespace zelvane
