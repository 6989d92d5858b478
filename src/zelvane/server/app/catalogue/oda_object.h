// One observed object of the archive catalogue and the grouping of a query's files into objects.
#pragma once

#include "zelvane/server/engine/open_data_archive_file.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

struct ODAObject {
    std::string name;
    uint64_t file_count = 0;
    uint64_t total_bytes = 0;
    std::string description; // always empty
    std::shared_ptr<ODAFileSet> files = std::make_shared<ODAFileSet>();
    double start_min = 0.0; // seconds since 1970
    double end_max = 0.0;
    double freq_min = 0.0; // MHz
    double freq_max = 0.0;
    // The same files in set order, for views that reach a file by its position.
    std::vector<std::shared_ptr<OpenDataArchiveFile>> file_list;
};

using ODAObjectList = std::vector<std::shared_ptr<ODAObject>>;

// The text after the last slash or backslash of a download link: the local name of the raw file.
std::string raw_file_name_of_link(std::string_view link);

// Whether the file may ever be queued: its link is an http or https address and its local name is a plain file name
// (not empty, not "." or "..", no control characters, no leading '-', at most 255 bytes), so that a catalogue entry
// can never make a download write outside the downloads folder or pass for an option.
bool has_safe_download_link(const OpenDataArchiveFile &file);

// Groups the files (in set order) into objects ordered by name and marks each file found among the prepared
// (`previous_job`) or downloaded (`downloaded`) raw file names.
std::shared_ptr<ODAObjectList> group_oda_objects(const ODAFileSet &files, const std::set<std::string> &prepared,
                                                 const std::set<std::string> &downloaded);

} // namespace zelvane
