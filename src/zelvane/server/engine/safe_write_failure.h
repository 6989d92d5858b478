// Which step of a never-half-written file write failed, so that callers can say it in their own words.
#pragma once

#include <exception>

namespace zelvane {

enum class SafeWriteStep { OPEN, WRITE, RENAME };

// Read from the error that write_file_atomically raised; anything unrecognised counts as a failed write.
SafeWriteStep safe_write_failed_step(const std::exception &error);

} // namespace zelvane
