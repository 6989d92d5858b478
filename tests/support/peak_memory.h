// The process's peak resident memory, for benchmarks that report what a run needed and tests that bound it.
#pragma once

#include <functional>

namespace zelvane::test {

// Returns freed heap to the system and starts a new peak at the current resident size (Linux: clear_refs 5); nothing
// happens where that is not offered.
void reset_peak_rss();

// The peak resident memory since the start or the last reset, in MB of 1e6 bytes; 0 when the system does not say.
double peak_rss_mb();

// Runs `work` and returns how far the peak resident memory rose during it above the resident size at its start, in
// MB. Where the peak cannot be reset the result includes older peaks, so a bound on it never passes by mistake.
double peak_rss_growth_mb(const std::function<void()> &work);

} // namespace zelvane::test
