// Preview maps from the bounds an image was drawn for to the bounds a tool is dragging.
#include "zelvane/client/frontend/view/preview_transform.h"

#include "zelvane/client/frontend/view/time_direction.h"

#include <algorithm>

namespace zelvane {
namespace {

using zelvane_plugins::Range;

// One screen axis of a pane: the quantity it shows and whether it grows with the pixel index.
struct Axis {
    Range current;
    Range tentative;
    bool ascending;
};

// Scale and offset that map the tentative range's pixel interval on this axis onto [0, length].
void axis_map(const Axis &axis, int length, double &scale, double &offset) {
    scale = 1.0;
    offset = 0.0;
    const double span = axis.current.max - axis.current.min;
    if (!(span != 0.0) || length <= 0) {
        return;
    }
    auto position = [&](double v) {
        return axis.ascending ? (v - axis.current.min) * length / span : (axis.current.max - v) * length / span;
    };
    const double a = position(axis.tentative.min);
    const double b = position(axis.tentative.max);
    const double near_edge = std::min(a, b);
    const double far_edge = std::max(a, b);
    if (!(far_edge > near_edge)) {
        return;
    }
    scale = length / (far_edge - near_edge);
    offset = -scale * near_edge;
}

cv::Mat transform(const Axis &horizontal, const Axis &vertical, cv::Size size) {
    double sx = 1.0, ox = 0.0, sy = 1.0, oy = 0.0;
    axis_map(horizontal, size.width, sx, ox);
    axis_map(vertical, size.height, sy, oy);
    cv::Mat matrix = (cv::Mat_<double>(2, 3) << sx, 0.0, ox, 0.0, sy, oy);
    return matrix;
}

} // namespace

cv::Mat spec_preview_transform(const zelvane_plugins::PortalBounds &current,
                               const zelvane_plugins::PortalBounds &tentative, int time_direction, cv::Size size) {
    const Axis time{current.time, tentative.time, is_time_ascending(time_direction)};
    const Axis freq{current.freq, tentative.freq, is_freq_ascending(time_direction)};
    return is_vertical(time_direction) ? transform(freq, time, size) : transform(time, freq, size);
}

cv::Mat psd_preview_transform(const zelvane_plugins::PortalBounds &current,
                              const zelvane_plugins::PortalBounds &tentative, int time_direction, cv::Size size) {
    const Axis freq{current.freq, tentative.freq, is_freq_ascending(time_direction)};
    if (is_vertical(time_direction)) {
        // Row 0 holds the highest power.
        return transform(freq, Axis{current.power, tentative.power, false}, size);
    }
    return transform(Axis{current.power, tentative.power, true}, freq, size);
}

} // namespace zelvane
