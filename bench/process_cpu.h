// CPU seconds of the whole process (every thread), for the benchmarks' cores_used counters: on a shared machine the
// wall-clock rate of a run with several workers is bounded by the cores it was given, which this shows.
#pragma once

#include <sys/resource.h>

namespace zelvane::bench {

inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace zelvane::bench
