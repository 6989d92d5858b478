// Pixel rectangles to value ranges: an ascending axis has its minimum at pixel 0, a descending one its maximum.
#include "zelvane/client/frontend/view/drag_bounds.h"

#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/utilities.h"
#include "zelvane_plugins/mouse_state.h"

namespace zelvane {

namespace {

// The part of `range` between pixel p and p + e of an axis `length` pixels long.
zelvane_plugins::Range sub_range(const zelvane_plugins::Range &range, bool ascending, int p, int e, float length) {
    if (ascending) {
        return {pixel_to_value(p, range.min, range.max, length), pixel_to_value(p + e, range.min, range.max, length)};
    }
    return {pixel_to_value(p + e, range.max, range.min, length), pixel_to_value(p, range.max, range.min, length)};
}

// Frequency runs across the image in the vertical layout and down it in the other; time (or power) the other way.
zelvane_plugins::PortalBounds bounds_from_rect(bool psd, const MouseState &mouse, int time_direction,
                                               const zelvane_plugins::PortalBounds &bounds) {
    const cv::Rect r = mouse.get_drag_rect();
    const cv::Point2f size = mouse.get_image_size();
    const bool vertical = is_vertical(time_direction);
    struct Span {
        int start;
        int extent;
        float length;
    };
    const Span x{r.x, r.width, size.x};
    const Span y{r.y, r.height, size.y};
    const Span across = vertical ? x : y;
    const Span other = vertical ? y : x;
    zelvane_plugins::PortalBounds out(bounds);
    out.freq = sub_range(bounds.freq, is_freq_ascending(time_direction), across.start, across.extent, across.length);
    if (psd) {
        // Power runs down from its largest value in the vertical layout, right from its smallest in the other.
        out.power = sub_range(bounds.power, !vertical, other.start, other.extent, other.length);
    } else {
        out.time = sub_range(bounds.time, is_time_ascending(time_direction), other.start, other.extent, other.length);
    }
    return out;
}

} // namespace

zelvane_plugins::PortalBounds bounds_from_spec_rect(const MouseState &mouse, int time_direction,
                                                    const zelvane_plugins::PortalBounds &bounds) {
    return bounds_from_rect(false, mouse, time_direction, bounds);
}

zelvane_plugins::PortalBounds bounds_from_psd_rect(const MouseState &mouse, int time_direction,
                                                   const zelvane_plugins::PortalBounds &bounds) {
    return bounds_from_rect(true, mouse, time_direction, bounds);
}

} // namespace zelvane
