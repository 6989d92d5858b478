// Pixel rectangles to value ranges: an ascending axis has its minimum at pixel 0, a descending one its maximum.
#include "zelvane/client/frontend/drag_bounds.h"

#include "zelvane/client/frontend/mouse_state.h"
#include "zelvane/client/frontend/time_direction.h"
#include "zelvane/common/utilities.h"

namespace zelvane {

namespace {

// The part of `range` between pixel p and p + e of an axis `length` pixels long.
zelvane_plugins::Range sub_range(const zelvane_plugins::Range &range, bool ascending, int p, int e, float length) {
    if (ascending) {
        return {pixel_to_value(p, range.min, range.max, length), pixel_to_value(p + e, range.min, range.max, length)};
    }
    return {pixel_to_value(p + e, range.max, range.min, length), pixel_to_value(p, range.max, range.min, length)};
}

} // namespace

zelvane_plugins::PortalBounds bounds_from_spec_rect(const MouseState &mouse, int time_direction,
                                                    const zelvane_plugins::PortalBounds &bounds) {
    const cv::Rect r = mouse.get_drag_rect();
    const cv::Point2f size = mouse.get_image_size();
    zelvane_plugins::PortalBounds out(bounds);
    const bool time_up = is_time_ascending(time_direction);
    const bool freq_up = is_freq_ascending(time_direction);
    if (is_vertical(time_direction)) {
        out.time = sub_range(bounds.time, time_up, r.y, r.height, size.y);
        out.freq = sub_range(bounds.freq, freq_up, r.x, r.width, size.x);
    } else {
        out.time = sub_range(bounds.time, time_up, r.x, r.width, size.x);
        out.freq = sub_range(bounds.freq, freq_up, r.y, r.height, size.y);
    }
    return out;
}

zelvane_plugins::PortalBounds bounds_from_psd_rect(const MouseState &mouse, int time_direction,
                                                   const zelvane_plugins::PortalBounds &bounds) {
    const cv::Rect r = mouse.get_drag_rect();
    const cv::Point2f size = mouse.get_image_size();
    zelvane_plugins::PortalBounds out(bounds);
    const bool freq_up = is_freq_ascending(time_direction);
    if (is_vertical(time_direction)) {
        // The largest power is at the top.
        out.power = sub_range(bounds.power, false, r.y, r.height, size.y);
        out.freq = sub_range(bounds.freq, freq_up, r.x, r.width, size.x);
    } else {
        out.power = sub_range(bounds.power, true, r.x, r.width, size.x);
        out.freq = sub_range(bounds.freq, freq_up, r.y, r.height, size.y);
    }
    return out;
}

} // namespace zelvane
