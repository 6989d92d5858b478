// How much physical memory the system can still hand out, for the memory limits of the Engine's jobs.
// Functions of their arguments (and of /proc/meminfo): any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvane {

// Available physical memory now, in GB of 1e9 bytes; 0 when the system does not say.
double available_ram_gb();

// The bytes a /proc/meminfo text reports as available (MemAvailable, or on kernels without it MemFree + Buffers +
// Cached); none when the text holds neither.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);

} // namespace zelvane
