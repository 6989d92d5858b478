// The arithmetic of a spectral portal's frame, kept apart from the GUI calls: pane sizes, the bounds the knobs ask
// for, and the edges at which the assembler moved a request.
// Threads: pure functions of their arguments; any thread (the portal calls them on the GUI thread).
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/types.hpp>

#include <vector>

namespace zelvane {

// Edge codes handed to the renderer when a request was moved back inside the collection.
enum ViewEdge : int {
    FREQ_MIN_EDGE = 0,
    FREQ_MAX_EDGE = 1,
    TIME_MIN_EDGE = 2,
    TIME_MAX_EDGE = 3,
    POWER_MIN_EDGE = 4,
    POWER_MAX_EDGE = 5
};

struct PaneSizes {
    cv::Size spec;
    cv::Size psd;
};

// The spectrogram and power-profile panes in the free region `avail` with the GUI's item spacing: with time running
// down, the spectrogram (half the height minus the spacing) above a full-width profile; with time across, the profile
// to the spectrogram's right. The profile takes what is left after the spacing between the two, so that the panes
// fit the region without scrolling. Each value is truncated to an integer; negative sizes become 0.
PaneSizes pane_sizes(cv::Size2f avail, cv::Size2f spacing, int time_direction);

// What the knobs show and the arrows hold in one frame. Frequencies in MHz, times in seconds, power in dB.
struct KnobState {
    double bandwidth_mhz = 0.0;
    double duration_sec = 0.0;
    double center_freq_mhz = 0.0;
    double center_time_sec = 0.0;
    double min_power_db = 0.0;
    double max_power_db = 0.0;
    double freq_offset_mhz = 0.0; // what a held frequency arrow adds to both frequency limits
    double time_offset_sec = 0.0;
    double power_offset_db = 0.0;
};

// The knob values of the bounds shown.
KnobState knob_state(const zelvane_plugins::PortalBounds &shown);

// The bounds the knobs ask for: centre -+ half span on each axis, power as set, each axis moved by its arrow offset.
zelvane_plugins::PortalBounds knob_bounds(const KnobState &knobs);

// Each edge at which `adjusted` lies inside `requested`, in the order time min, time max, frequency min, frequency
// max, power min, power max.
std::vector<int> clamped_edges(const zelvane_plugins::PortalBounds &requested,
                               const zelvane_plugins::PortalBounds &adjusted);

} // namespace zelvane
