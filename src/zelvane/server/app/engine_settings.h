// The Engine's checks and edits of its settings, without any GUI: the start-up check of its own keys (which also
// makes the data folders), the checks of a new local backend, and the removal of one.
#pragma once

#include "zelvane/common/config/local_data_removal.h"

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ConfigStruct;

// Judges the Engine's keys once at start-up and returns one line per finding (empty when all is well). With load
// errors (two or more characters) it returns them and touches nothing. Otherwise it creates every enabled backend's
// data directory, and, only when there are no findings at all, its "downloads", "public" and "prep" folders. Every
// directory is created at its path with environment references expanded, never at the literal text. Throws the
// file-system error of a directory that cannot be examined or created.
std::string validate_engine_config(const ConfigStruct &config, const std::string &load_errors,
                                   const std::shared_ptr<spdlog::logger> &logger);

// A fresh configuration's default backend is switched off only because its folder was not made yet (the load makes
// it, and switches the entry on, from the next start on). Does the same at once for every switched-off entry whose
// folder is missing: creates it, switches it on and inventories it. True when an entry was switched on.
bool enable_created_data_directories(ConfigStruct &config, const std::shared_ptr<spdlog::logger> &logger);

// The message of the first check a new local backend fails ("Must specify a name", "Name is reserved", "Name is not
// unique", "Must specify a directory", "Directory doesn't exist", "This isn't a directory"); empty when it passes.
// Names are compared without regard to letter case, also with the HTTP backends' hosts and names.
std::string check_new_local_backend(const ConfigStruct &config, const std::string &name, const std::string &directory);

// Appends a new enabled local backend (inventoried) after check_new_local_backend passed.
void add_local_backend(ConfigStruct &config, const std::string &name, const std::string &directory);

// Deletes the chosen kinds of the entry's inventoried files (delete_local_data), then removes the entry, keeping the
// others in order and server.current_local_backend on the same backend. Refuses (std::out_of_range) an index outside
// the list and (std::invalid_argument) the current backend itself. When a file could not be deleted the entry stays
// and std::runtime_error names the first such file.
void remove_local_backend(ConfigStruct &config, int index, const DeleteChoices &choices,
                          const std::shared_ptr<spdlog::logger> &logger);

} // namespace zelvane
