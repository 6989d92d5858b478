// Whether a path stays inside a folder once every symbolic link on it is followed: what may be written or deleted in a
// data directory that other people's files (and links) may have been dropped into.
// Functions of their arguments and of the file system as it stands: any thread may call them.
#pragma once

#include <filesystem>

namespace zelvane {

// True when `path` (already made canonical) is `folder` (canonical too) or lies below it.
bool is_inside(const std::filesystem::path &path, const std::filesystem::path &folder);

// True when `path`, with every link on its existing part followed, is `folder` (resolved the same way) or lies below
// it. False when either cannot be resolved.
bool resolves_inside(const std::filesystem::path &path, const std::filesystem::path &folder);

} // namespace zelvane
