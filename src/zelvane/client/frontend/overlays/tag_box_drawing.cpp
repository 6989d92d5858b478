// Placing tag bounds on a canvas and back, and drawing the box.
#include "zelvane/client/frontend/overlays/tag_box_drawing.h"

#include "zelvane/client/frontend/view/time_direction.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

// Positions of the near and far limit of [min, max] on an axis of `length` pixels showing [view_min, view_max].
std::pair<float, float> place(double min, double max, double view_min, double view_max, int length, bool ascending) {
    const double span = view_max - view_min;
    if (ascending) {
        return {static_cast<float>((min - view_min) / span * length),
                static_cast<float>((max - view_min) / span * length)};
    }
    return {static_cast<float>((view_max - max) / span * length), static_cast<float>((view_max - min) / span * length)};
}

// The limits [min, max] of the pixels start..start + extent on an axis of `length` pixels.
std::pair<double, double> unplace(float start, float extent, double view_min, double view_max, int length,
                                  bool ascending) {
    const double span = view_max - view_min;
    const auto near = static_cast<double>(start / static_cast<float>(length));
    const auto far = static_cast<double>((start + extent) / static_cast<float>(length));
    if (ascending) {
        return {view_min + near * span, view_min + far * span};
    }
    return {view_max - far * span, view_max - near * span};
}

// Rounded to the nearest pixel and kept a little beyond the canvas: a tag far larger than a zoomed-in view would
// otherwise overflow the integer coordinates, and an axis-aligned box looks the same on the canvas either way.
cv::Point nearest(const cv::Point2f &p, const cv::Size &size, int margin) {
    const auto keep = [margin](float v, int length) {
        return static_cast<int>(
            std::lround(std::clamp(v, static_cast<float>(-margin), static_cast<float>(length + margin))));
    };
    return {keep(p.x, size.width), keep(p.y, size.height)};
}

} // namespace

bool view_has_extent(const zelvane_plugins::PortalBounds &view) {
    return view.time.max > view.time.min && view.freq.max > view.freq.min;
}

TagBoxCorners bounds_to_rect(const zelvane_plugins::PortalBounds &tag, const zelvane_plugins::PortalBounds &view,
                             const cv::Mat &canvas, int time_direction) {
    const bool vertical = is_vertical(time_direction);
    const auto [t1, t2] = place(tag.time.min, tag.time.max, view.time.min, view.time.max,
                                vertical ? canvas.rows : canvas.cols, is_time_ascending(time_direction));
    const auto [f1, f2] = place(tag.freq.min, tag.freq.max, view.freq.min, view.freq.max,
                                vertical ? canvas.cols : canvas.rows, is_freq_ascending(time_direction));
    if (vertical) {
        return {{f1, t1}, {f2, t2}};
    }
    return {{t1, f1}, {t2, f2}};
}

void rect_to_bounds(const cv::Rect2f &rect, const zelvane_plugins::PortalBounds &view, const cv::Size &canvas,
                    int time_direction, zelvane_plugins::PortalBounds &tag) {
    const bool vertical = is_vertical(time_direction);
    const auto [time_min, time_max] = vertical ? unplace(rect.y, rect.height, view.time.min, view.time.max,
                                                         canvas.height, is_time_ascending(time_direction))
                                               : unplace(rect.x, rect.width, view.time.min, view.time.max, canvas.width,
                                                         is_time_ascending(time_direction));
    const auto [freq_min, freq_max] = vertical ? unplace(rect.x, rect.width, view.freq.min, view.freq.max, canvas.width,
                                                         is_freq_ascending(time_direction))
                                               : unplace(rect.y, rect.height, view.freq.min, view.freq.max,
                                                         canvas.height, is_freq_ascending(time_direction));
    tag.time = {time_min, time_max};
    tag.freq = {freq_min, freq_max};
}

void draw_tag_box(cv::Mat &canvas, const TagBoxCorners &corners, const cv::Scalar &color, int width) {
    const bool finite = std::isfinite(corners.first.x) && std::isfinite(corners.first.y) &&
                        std::isfinite(corners.second.x) && std::isfinite(corners.second.y);
    if (!finite) {
        return; // bounds read from a damaged tag; there is nothing sensible to draw
    }
    const int margin = 2 * std::max(width, 1) + 2;
    const cv::Point a = nearest(corners.first, canvas.size(), margin);
    const cv::Point b = nearest(corners.second, canvas.size(), margin);
    if (std::fabs(corners.first.x - corners.second.x) < 1.0f || std::fabs(corners.first.y - corners.second.y) < 1.0f) {
        cv::line(canvas, a, b, color, width, cv::LINE_AA);
    } else {
        cv::rectangle(canvas, a, b, color, width, cv::LINE_AA);
    }
}

} // namespace zelvane
