// The process's peak resident memory, for benchmarks that report what a run needed.
#pragma once

namespace zelvane::test {

// Returns freed heap to the system and starts a new peak at the current resident size (Linux: clear_refs 5); nothing
// happens where that is not offered.
void reset_peak_rss();

// The peak resident memory since the start or the last reset, in MB of 1e6 bytes; 0 when the system does not say.
double peak_rss_mb();

} // namespace zelvane::test
