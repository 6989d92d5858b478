// Loading a YAML file without yaml-cpp's own file reading, which leaks its buffer when the read fails (a folder or
// an unreadable file in place of the document).
// Functions of their arguments and the file system: any thread may call them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace zelvane {

// The document in `path`. Throws std::runtime_error when it is not a regular file or cannot be read, and
// YAML::Exception when it does not parse.
YAML::Node load_yaml_file(const std::filesystem::path &path);

// Whether a settings file is there to load: true for a regular file, false when the path is missing or names no
// regular file. Any other failure to read the path's status throws std::filesystem::filesystem_error ("status").
bool settings_file_present(const std::filesystem::path &path);

} // namespace zelvane
