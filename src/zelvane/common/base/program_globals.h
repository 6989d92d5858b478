// Process-wide values that main sets before any component uses them.
// Threads: main sets `program_name` before any other thread starts, and afterwards it is only read;
// `alpha_logging_flag` is atomic: the cloud login's log upload sets it, any thread reads it.
#pragma once

#include <atomic>
#include <string>

namespace zelvane {

// "zelvane" until main sets it to the stem of the executable's path; first part of log-upload keys.
extern std::string program_name;

// True once log upload was switched on at the cloud login; never cleared.
extern std::atomic<bool> alpha_logging_flag;

// The software version written into collection descriptions and log-upload keys.
inline constexpr const char *ZELVANE_VERSION = "2.3.0";

} // namespace zelvane
