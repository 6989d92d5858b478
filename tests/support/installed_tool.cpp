// Looking up programs on PATH.
#include "support/installed_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace zelvane::test {

std::filesystem::path find_installed_tool(const std::string &name) {
    const char *path = std::getenv("PATH");
    // An unset PATH searches nothing and returns an empty path.
    std::stringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // Empty entries, from "::" or a trailing colon, are skipped rather than read as the
        // current folder.
        if (folder.empty()) {
            continue;
        }
        const auto candidate = std::filesystem::path(folder) / name;
        // Directories pass the execute check too, so they are ruled out.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
            return candidate;
        }
    }
    return {};
}

} // namespace zelvane::test
