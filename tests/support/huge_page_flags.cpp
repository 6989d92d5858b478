// Mapping flags read from /proc/self/smaps.
#include "support/huge_page_flags.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace zelvane::test {

std::string mapping_flags(const void *address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        // Range lines ("low-high perms ...") open a mapping's section; other lines parse fewer
        // than two numbers and leave `inside` as it was.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &low, &high) == 2) {
            inside = low <= at && at < high;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    // Also reached when smaps cannot be read.
    return "";
}

bool huge_pages_asked(const void *address) {
    // The leading space matches "hg" only at the start of a flag.
    return mapping_flags(address).find(" hg") != std::string::npos;
}

} // namespace zelvane::test
