// Peak resident memory from /proc/self/status (VmHWM).
#include "support/peak_memory.h"

#include <fstream>
#include <sstream>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvane::test {

void reset_peak_rss() {
#if defined(__GLIBC__)
    // Heap that earlier work freed but the allocator kept would otherwise hide the next run's own peak.
    malloc_trim(0);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            double kib = 0.0;
            fields >> kib;
            return kib * 1024.0 / 1e6;
        }
    }
    return 0.0;
}

} // namespace zelvane::test
