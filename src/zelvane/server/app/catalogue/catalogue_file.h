// The catalogue file "oda_files_valid.fb": reading it whole, checking the buffer and turning it into file records.
#pragma once

#include "zelvane/server/engine/open_data_archive_file.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

inline constexpr const char *CATALOGUE_FILE_NAME = "oda_files_valid.fb";
inline constexpr const char *CATALOGUE_OBJECT_KEY = "oda_file_lists/oda_files_valid.fb";

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> read_catalogue_bytes(const std::filesystem::path &path);

// The flatbuffers check of an OdaFileList root: at least 12 bytes, aligned offsets and scalars inside the buffer,
// terminated strings, `object` in every entry, depth at most 64, at most 1000000 tables.
bool verify_catalogue_buffer(const std::vector<uint8_t> &bytes);

// One record per entry in buffer order, each with its entry position as index, in a set ordered by ODAFileCompare.
// The buffer must have passed verify_catalogue_buffer.
std::shared_ptr<ODAFileSet> catalogue_files_from_buffer(const std::vector<uint8_t> &bytes);

} // namespace zelvane
