// Lexical containment of resolved paths.
#include "zelvane/common/base/inside_folder.h"

#include <system_error>

namespace fs = std::filesystem;

namespace zelvane {

bool is_inside(const fs::path &path, const fs::path &folder) {
    auto p = path.begin();
    // The paths are compared component by component, so "/data/abc" is not inside "/data/ab", as
    // it would be under a text prefix test.
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) {
            return false;
        }
    }
    return true;
}

bool resolves_inside(const fs::path &path, const fs::path &folder) {
    std::error_code error;
    // The folder must exist for canonical to succeed, while weakly_canonical lets the end of
    // `path` not exist yet.
    const fs::path real_folder = fs::canonical(folder, error);
    if (error) {
        return false;
    }
    const fs::path real_path = fs::weakly_canonical(path, error);
    return !error && is_inside(real_path, real_folder);
}

} // namespace zelvane
