// Writing a whole file so that readers see either the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelvane {

// Writes `bytes` to `path` + ".tmp" (checked writes, flush, fsync), then renames it onto `path`. On any
// failure the temporary file is removed, `path` keeps its old contents and std::runtime_error is thrown
// with "Unable to write {path}: {reason}".
void write_file_atomically(const std::filesystem::path &path, std::string_view bytes);

} // namespace zelvane
