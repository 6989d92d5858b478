// Finding an outside program (ffprobe, mkvmerge, ...) that a test uses to check a file, so that the test can skip
// with a message where the program is not installed.
#pragma once

#include <filesystem>
#include <string>

namespace zelvane::test {

// The first executable `name` in the folders of PATH; empty when there is none.
std::filesystem::path find_installed_tool(const std::string &name);

} // namespace zelvane::test
