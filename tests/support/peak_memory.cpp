// Peak and current resident memory from /proc/self/status (VmHWM, VmRSS).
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

namespace {

// A "VmHWM:" or "VmRSS:" line of /proc/self/status, in MB.
double status_mb(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream fields(line.substr(field.size()));
            double kib = 0.0;
            fields >> kib;
            return kib * 1024.0 / 1e6;
        }
    }
    return 0.0;
}

} // namespace

double peak_rss_mb() {
    return status_mb("VmHWM:");
}

double peak_rss_growth_mb(const std::function<void()> &work) {
    reset_peak_rss();
    const double start = status_mb("VmRSS:");
    work();
    return peak_rss_mb() - start;
}

} // namespace zelvane::test
