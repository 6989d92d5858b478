// Placing and drawing the axes of a view's two panes into an image: time and frequency on the spectrogram, frequency
// and power on the PSD. Pure computation on OpenCV images, shared by the axes overlay and the audio sink's picture.
// Threads: any thread may call these functions; a TickDimens is used by one thread at a time.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zelvane {

struct ConfigStruct;
class TickDimens;

// One axis of a pane: the edge it runs along, its values at pixel 0 and at the far end, and its kind (1 time, 0
// number).
struct AxisPlacement {
    enum Edge { BOTTOM, LEFT };
    Edge edge;
    double first;
    double second;
    int kind;
};

// The axes of each pane in drawing order, values in the labelled units (seconds, MHz, dB).
std::vector<AxisPlacement> spec_axes_layout(int time_direction, const zelvane_plugins::PortalBounds &bounds);
std::vector<AxisPlacement> psd_axes_layout(int time_direction, const zelvane_plugins::PortalBounds &bounds);

// The two layouts place each axis by the time direction; the first end of every axis lies at pixel 0 (left or top).
// Time is labelled as UTC, frequency in MHz, power in dB. An axis whose ends are equal or not finite is left out, so
// that a degenerate view draws what it can instead of failing on every frame.
void draw_spec_axes(int time_direction, const zelvane_plugins::PortalBounds &bounds, cv::Mat &image,
                    const std::shared_ptr<TickDimens> &dims);
void draw_psd_axes(int time_direction, const zelvane_plugins::PortalBounds &bounds, cv::Mat &image,
                   const std::shared_ptr<TickDimens> &dims);

// The axis drawing parameters of the configured GUI font (share path joined with the font file, the font size) with
// the sizes and colour of the axes layer; `font_path` receives the path. Takes the configuration's record lock.
// Throws what TickDimens throws for a font that cannot be loaded.
std::shared_ptr<TickDimens> configured_tick_dimens(const ConfigStruct &config, std::string &font_path);

} // namespace zelvane
