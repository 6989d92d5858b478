// The extent of a view in time, frequency and power; shared with overlay plug-ins, so it stays header-only and its
// member order is part of the plug-in interface.
//
// Threads: any thread may use a bounds record it owns; a shared one is guarded by its own `mutex`, which the
// holders take around their reads and writes (an overlay gets its bounds only for the call and takes no lock).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace zelvane_plugins {

// One closed interval of a view's extent.
struct Range {
    double min = 0.0;
    double max = 0.0;
};

// Plug-ins are built against this layout: the mutex first, then time, frequency and power limits.
// No operation here takes the mutex; holders lock it around their own reads and writes.
struct PortalBounds {
    std::mutex mutex;
    Range time;  // seconds since 1970
    Range freq;  // Hz
    Range power; // dB

    PortalBounds() = default;
    PortalBounds(const double &time_min, const double &time_max, const double &freq_min, const double &freq_max,
                 const double &power_min, const double &power_max)
        : time{time_min, time_max}, freq{freq_min, freq_max}, power{power_min, power_max} {}
    PortalBounds(const PortalBounds &other) : time(other.time), freq(other.freq), power(other.power) {}
    PortalBounds &operator=(const PortalBounds &other) {
        time = other.time;
        freq = other.freq;
        power = other.power;
        return *this;
    }

    bool identical(const PortalBounds &other) const {
        return time.min == other.time.min && time.max == other.time.max && freq.min == other.freq.min &&
               freq.max == other.freq.max && power.min == other.power.min && power.max == other.power.max;
    }
    bool differs(const PortalBounds &other) const { return !identical(other); }

    // Power is left out on purpose: a new power range alone never calls for new tiles.
    bool operator==(const PortalBounds &other) const {
        return time.min == other.time.min && time.max == other.time.max && freq.min == other.freq.min &&
               freq.max == other.freq.max;
    }

    bool contains(const PortalBounds &other) const {
        return other.time.min >= time.min && time.max >= other.time.max && other.freq.min >= freq.min &&
               freq.max >= other.freq.max;
    }

    bool overlaps(const PortalBounds &other) const {
        return !(time.min > other.time.max || other.time.min > time.max || freq.min > other.freq.max ||
                 other.freq.min > freq.max);
    }

    bool is_empty() const { return time.min == time.max || freq.min == freq.max || power.min == power.max; }

    // "1.42e+09-1.4205e+09 Hz x 0-300 Sec x -10-40 dB"
    std::string to_string() const {
        char text[160];
        std::snprintf(text, sizeof text, "%g-%g Hz x %g-%g Sec x %g-%g dB", freq.min, freq.max, time.min, time.max,
                      power.min, power.max);
        return text;
    }
};

} // namespace zelvane_plugins
