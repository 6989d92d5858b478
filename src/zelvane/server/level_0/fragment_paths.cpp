// Paths of the tile data and index files that a stage writes.
#include "zelvane/server/level_0/fragment_paths.h"

#include "zelvane/common/collection_file_names.h"

#include <filesystem>
#include <stdexcept>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Makes the path's parent folder, with any missing ancestors, when it is not there yet, and
// returns the path unchanged. A bare file name has an empty parent, so nothing is created.
std::string with_parent(std::string path) {
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty() && !fs::exists(folder))
        fs::create_directories(folder);
    return path;
}

// Rejects negative numbers before the cast to unsigned, where -1 would otherwise wrap to
// 18446744073709551615 and name a file that no stage writes.
uint64_t file_number(int64_t n) {
    if (n < 0)
        throw std::invalid_argument("Data-file number must not be negative: " + std::to_string(n));
    return static_cast<uint64_t>(n);
}

} // namespace

std::string zls_path_with_dir(const std::string &directory, const std::string &collection_id, int64_t n,
                              bool fragmented) {
    // file_number runs before the name is built and the folder made, so a negative n throws
    // without creating any folder.
    return with_parent(get_zls_path(directory, collection_id, file_number(n), fragmented));
}

std::string zlm_path_with_dir(const std::string &directory, const std::string &collection_id, bool fragmented) {
    return with_parent(get_zlm_path(directory, collection_id, fragmented));
}

std::string iqs_path_with_dir(const std::string &directory, const std::string &collection_id, int64_t n,
                              bool fragmented) {
    // The same order as for zls files: the number is checked first, then the parent folder is
    // created for the iqs path.
    return with_parent(get_iqs_path(directory, collection_id, file_number(n), fragmented));
}

std::string iqm_path_with_dir(const std::string &directory, const std::string &collection_id, bool fragmented) {
    return with_parent(get_iqm_path(directory, collection_id, fragmented));
}

} // namespace zelvane
