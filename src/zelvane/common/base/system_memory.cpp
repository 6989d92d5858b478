// Free memory from /proc/meminfo; huge pages asked for and pages populated by madvise.
#include "zelvane/common/base/system_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace zelvane {
namespace {

// The value in bytes of the line "<key>: <number> kB"; none when absent or malformed.
std::optional<std::uint64_t> field_bytes(std::string_view meminfo, std::string_view key) {
    // Walks the text one line at a time; the last line needs no trailing newline.
    std::size_t start = 0;
    while (start < meminfo.size()) {
        std::size_t end = meminfo.find('\n', start);
        if (end == std::string_view::npos) {
            end = meminfo.size();
        }
        std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        // The key must start the line and be followed directly by ':', so "Cached" does not match
        // "SwapCached:" and "MemFree" does not match "MemFreeX:".
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
            continue;
        }
        line.remove_prefix(key.size() + 1);
        const std::size_t digits = line.find_first_not_of(' ');
        if (digits == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(digits);
        std::uint64_t value = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc{}) {
            return std::nullopt;
        }
        const std::string_view unit(rest, static_cast<std::size_t>(line.data() + line.size() - rest));
        // Only the exact unit " kB" is scaled. For example, "MemAvailable:   8000 kB" gives
        // 8192000 bytes, while a line with no unit gives its number unchanged.
        return unit == " kB" ? value * 1024 : value;
    }
    return std::nullopt;
}

// Gives `advice` for the whole units of `unit` bytes (a power of two) inside [data, data + bytes); false when there
// is none or the system refused.
[[maybe_unused]] bool advise_whole_units(void *data, size_t bytes, uintptr_t unit, int advice) {
    // Rounds the start up and the end down to multiples of unit. For example, begin 0x1001 with
    // 0x3000 bytes and unit 0x1000 gives first 0x2000 and last 0x4000, a range of 0x2000 bytes.
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + unit - 1) / unit * unit;
    const uintptr_t last = (begin + bytes) / unit * unit;
    return data != nullptr && last > first && madvise(reinterpret_cast<void *>(first), last - first, advice) == 0;
}

} // namespace

// MemAvailable wins whenever it is present. The fallback needs all three older fields, and if any
// one is missing the whole result is none.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo) {
    if (auto available = field_bytes(meminfo, "MemAvailable")) {
        return available;
    }
    auto free = field_bytes(meminfo, "MemFree");
    auto buffers = field_bytes(meminfo, "Buffers");
    auto cached = field_bytes(meminfo, "Cached");
    if (free && buffers && cached) {
        return *free + *buffers + *cached;
    }
    return std::nullopt;
}

double available_ram_gb() {
    // A file that cannot be opened or read leaves the text empty, which ends up as 0.0.
    std::ifstream in("/proc/meminfo");
    std::ostringstream text;
    text << in.rdbuf();
    const auto bytes = meminfo_available_bytes(text.str());
    return bytes ? static_cast<double>(*bytes) * 1e-9 : 0.0;
}

bool advise_huge_pages(void *data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    return advise_whole_units(data, bytes, HUGE_PAGE_BYTES, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

bool populate_pages(void *data, size_t bytes) {
    // Its result is ignored, so populating still goes ahead with ordinary pages when huge pages
    // are refused.
    advise_huge_pages(data, bytes);
#ifdef MADV_POPULATE_WRITE
    // Uses the normal page size, so every page wholly inside the range is populated, even where no
    // huge block fits.
    return advise_whole_units(data, bytes, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#else
    return false;
#endif
}

} // namespace zelvane
