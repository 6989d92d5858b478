// Paths of the tile data and index files that a stage writes, with their folder created on the way.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// The names of get_zls_path and friends, in the "fragmented" folder of `directory` when `fragmented` is set.
// The file's parent folder is created with its missing parents first; a failure to test or create it throws the
// std::filesystem::filesystem_error of that operation.
std::string zls_path_with_dir(const std::string &directory, const std::string &collection_id, int64_t n,
                              bool fragmented);
std::string zlm_path_with_dir(const std::string &directory, const std::string &collection_id, bool fragmented);
std::string iqs_path_with_dir(const std::string &directory, const std::string &collection_id, int64_t n,
                              bool fragmented);
std::string iqm_path_with_dir(const std::string &directory, const std::string &collection_id, bool fragmented);

} // namespace zelvane
