// Which files may join the next collection, and how much space the chosen files need.
#pragma once

#include "zelvane/server/engine/open_data_archive_file.h"

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// Recomputes `allowed` for every file of the object: all files when nothing is chosen; otherwise the recordings
// right before and after a chosen file in the same band (exactly equal centre frequency), and the files whose band
// widened by 2/1.8 touches a chosen file's widened band while their span touches the middle 80 % of its span.
// Files without a safe download link are never allowed.
void apply_neighbor_rule(const ODAFileSet &object_files, const ODAFileSet &next_collection, spdlog::logger &logger);

struct CollectionSizeEstimate {
    double download_gb = 0.0; // the raw files
    double needed_gb = 0.0;   // the raw files plus what processing writes
};

// Per file: its size; unless downloading only, four bytes per raw sample times four, plus two more times with
// raw data processing on.
CollectionSizeEstimate estimate_next_collection(const ODAFileSet &next_collection, bool download_only, bool enable_iq);

} // namespace zelvane
