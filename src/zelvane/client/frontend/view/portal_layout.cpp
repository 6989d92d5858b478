// Pane sizes, knob bounds and clamped edges of a spectral portal.
#include "zelvane/client/frontend/view/portal_layout.h"

#include "zelvane/client/frontend/view/time_direction.h"

#include <algorithm>

namespace zelvane {

// Worked example with time running down, avail 800 x 600 and spacing 8 x 4: the spectrogram is 800
// x int(300 - 4) = 800 x 296, and the profile is 800 x int(600 - 296 - 4) = 800 x 300. Any
// remainder from truncation goes to the profile.
PaneSizes pane_sizes(cv::Size2f avail, cv::Size2f spacing, int time_direction) {
    // The cast truncates toward zero before the clamp, so 2.9 becomes 2, -3.7 becomes -3 and then
    // 0. A region smaller than the spacing gives empty panes rather than negative sizes.
    const auto length = [](float value) { return std::max(static_cast<int>(value), 0); };
    PaneSizes sizes;
    if (is_vertical(time_direction)) {
        sizes.spec = {length(avail.width), length(avail.height * 0.5f - spacing.height)};
        sizes.psd = {length(avail.width),
                     length(avail.height - static_cast<float>(sizes.spec.height) - spacing.height)};
    } else {
        sizes.spec = {length(avail.width * 0.5f - spacing.width), length(avail.height)};
        // The profile width comes from the already truncated spectrogram width. For example, width
        // 1001 and spacing 8 give a spectrogram of int(500.5 - 8) = 492 and a profile of int(1001
        // - 492 - 8) = 501, which together with the spacing fill the 1001.
        sizes.psd = {length(avail.width - static_cast<float>(sizes.spec.width) - spacing.width), length(avail.height)};
    }
    return sizes;
}

KnobState knob_state(const zelvane_plugins::PortalBounds &shown) {
    KnobState knobs;
    // Bounds hold Hz and the knobs show MHz. For example, freq 100e6..110e6 gives a bandwidth of
    // 10 MHz and a centre of 105 MHz.
    knobs.bandwidth_mhz = (shown.freq.max - shown.freq.min) / 1e6;
    knobs.duration_sec = shown.time.max - shown.time.min;
    knobs.center_freq_mhz = (shown.freq.min + shown.freq.max) / 2.0 / 1e6;
    knobs.center_time_sec = (shown.time.min + shown.time.max) / 2.0;
    knobs.min_power_db = shown.power.min;
    knobs.max_power_db = shown.power.max;
    return knobs;
}

// Each arrow offset is added to both limits of its axis, so it moves the axis without changing its
// span. With all offsets zero, the bounds from knob_state come back up to floating-point rounding.
zelvane_plugins::PortalBounds knob_bounds(const KnobState &knobs) {
    const double half_duration = knobs.duration_sec / 2.0;
    const double half_bandwidth = knobs.bandwidth_mhz / 2.0;
    return zelvane_plugins::PortalBounds(knobs.center_time_sec - half_duration + knobs.time_offset_sec,
                                         knobs.center_time_sec + half_duration + knobs.time_offset_sec,
                                         (knobs.center_freq_mhz - half_bandwidth) * 1e6 + knobs.freq_offset_mhz * 1e6,
                                         (knobs.center_freq_mhz + half_bandwidth) * 1e6 + knobs.freq_offset_mhz * 1e6,
                                         knobs.min_power_db + knobs.power_offset_db,
                                         knobs.max_power_db + knobs.power_offset_db);
}

// A min edge is flagged only when the adjusted min rose above the request, and a max edge only
// when the adjusted max fell below it. A range moved the other way is not flagged. For example,
// requested time 5..15 fitted to 0..10 reports only TIME_MAX_EDGE.
std::vector<int> clamped_edges(const zelvane_plugins::PortalBounds &requested,
                               const zelvane_plugins::PortalBounds &adjusted) {
    std::vector<int> edges;
    // The push order is time, frequency, power, which is not the numeric order of the ViewEdge
    // codes.
    if (adjusted.time.min > requested.time.min) {
        edges.push_back(TIME_MIN_EDGE);
    }
    if (requested.time.max > adjusted.time.max) {
        edges.push_back(TIME_MAX_EDGE);
    }
    if (adjusted.freq.min > requested.freq.min) {
        edges.push_back(FREQ_MIN_EDGE);
    }
    if (requested.freq.max > adjusted.freq.max) {
        edges.push_back(FREQ_MAX_EDGE);
    }
    if (adjusted.power.min > requested.power.min) {
        edges.push_back(POWER_MIN_EDGE);
    }
    if (requested.power.max > adjusted.power.max) {
        edges.push_back(POWER_MAX_EDGE);
    }
    return edges;
}

} // namespace zelvane
