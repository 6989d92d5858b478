// Deleting the inventoried data files of a local data directory, as both programs do when a backend is removed.
// A function of its arguments and the file system: any thread may call it (both programs' settings windows do, on the
// GUI thread).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct LocalBackendConfig;

// Which kinds of data files to delete with a removed backend.
struct DeleteChoices {
    bool downloads = false;
    bool public_files = false;
    bool prep = false;
    bool tags = false;
};

// Deletes the chosen kinds of the entry's inventoried files, in the order downloads, public, prep, tags, logging
// "Deleting {} download files" (and the others) first. Folders stay, and a file already gone is skipped. The
// inventory was taken at start-up, so each path is resolved again and deleted only while it still lies inside the
// data directory (a folder swapped for a link elsewhere is refused). Never throws: each file that is refused or
// cannot be deleted adds one line to the result, and the rest are still tried.
std::vector<std::string> delete_local_data(const LocalBackendConfig &entry, const DeleteChoices &choices,
                                           const std::shared_ptr<spdlog::logger> &logger);

} // namespace zelvane
