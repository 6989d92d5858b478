// A rectangle of tile indices at one zoom level, and the seconds and Hz it spans.
// Threads: a plain value; any thread.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <cstdint>
#include <string>
#include <utility>

namespace zelvane {

struct Slice {
    int64_t ti_min = 0; // inclusive
    int64_t ti_max = 0;
    int64_t fi_min = 0; // inclusive
    int64_t fi_max = 0;
    uint8_t tz = 0; // an IQ slice keeps its front-end setting here
    uint8_t fz = 0; // ... and its channel here

    Slice() = default;
    Slice(std::pair<int64_t, int64_t> time, std::pair<int64_t, int64_t> freq, uint8_t tz, uint8_t fz)
        : ti_min(time.first), ti_max(time.second), fi_min(freq.first), fi_max(freq.second), tz(tz), fz(fz) {}

    // Tile (ti, tz) spans [(ti << tz) gridSec, ((ti + 1) << tz) gridSec): shifts on int64, products in double.
    double time_start_sec(double grid_sec) const;
    double time_end_sec(double grid_sec) const;
    double freq_start_hz(double grid_hz) const;
    double freq_end_hz(double grid_hz) const;

    // The slice's span holds the time and frequency ranges of `bounds` (closed; power ignored).
    bool covers(const zelvane_plugins::PortalBounds &bounds, double grid_sec, double grid_hz) const;

    // "Freq: {}-{} @ {}. Time: {}-{} @ {}"
    std::string to_string() const;
    // "Freq: {}-{} @ fes {} channel {}. Time: {}-{}"
    std::string to_iq_string() const;

    bool operator==(const Slice &other) const = default;
};

} // namespace zelvane
