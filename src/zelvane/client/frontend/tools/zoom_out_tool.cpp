// Zooming out around the press point on both panes.
#include "zelvane/client/frontend/tools/zoom_out_tool.h"

#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane_plugins/mouse_state.h"

#include <spdlog/spdlog.h>

#include <cmath>

namespace zelvane {

namespace {

// The range grown by 1/k with the fraction b of the new span before the old minimum (ascending) or after the old
// maximum (descending).
zelvane_plugins::Range widen(const zelvane_plugins::Range &r, bool ascending, double k, double b) {
    // Dividing by a factor k below 1 widens the span. For example, [0, 100] ascending with k = 0.8
    // and b = 0.1 gives span 125, shift 12.5 and the range [-12.5, 112.5].
    const double span = (r.max - r.min) / k;
    const double shift = span * b;
    if (ascending) {
        const double min = r.min - shift;
        return {min, min + span};
    }
    const double max = r.max + shift;
    return {max - span, max};
}

} // namespace

ZoomOutTool::ZoomOutTool() : logger_(get_logger("ZoomOutTool")) {}

zelvane::zoom_delta ZoomOutTool::zoom_delta(const MouseState &mouse) const {
    const cv::Point2f drag = mouse.get_drag_pos();
    const cv::Point2f down = mouse.get_down_pos();
    const cv::Point2f origin = mouse.get_image_min();
    const cv::Point2f size = mouse.get_image_size();
    // Distances are absolute, so a drag in any direction zooms out, and a longer drag zooms out
    // more.
    const double distance_x = std::fabs(drag.x - down.x);
    const double distance_y = std::fabs(drag.y - down.y);
    const double centre_x = down.x - origin.x;
    const double centre_y = down.y - origin.y;
    // Each factor lies in (0, 1]. For an 800-pixel-wide image and a 200-pixel horizontal drag,
    // width_factor = 800 / 1000 = 0.8.
    const double height_factor = size.y / (size.y + distance_y);
    const double width_factor = size.x / (size.x + distance_x);
    logger_->trace("drag pos: x={}, y={}", drag.x, drag.y);
    logger_->trace("portal size: x={}, y={}", size.x, size.y);
    logger_->trace("center pos: x={}, y={}", down.x, down.y);
    logger_->trace("origin pos: x={}, y={}", origin.x, origin.y);
    logger_->trace("drag pos in portal pixel space: x={}, y={}", distance_x, distance_y);
    logger_->trace("center pos: x={}, y={}", centre_x, centre_y);
    logger_->trace("vertical zoom factor: {}", height_factor);
    logger_->trace("horizontal zoom factor: {}", width_factor);
    logger_->trace("unclipped roi: width={}, height={}", size.x * width_factor, size.y * height_factor);
    // x and y place the old view so the press point keeps its pixel. With the press 400 pixels
    // from the left, x = (1 - 0.8) * 400 = 80.
    return {(1.0 - width_factor) * centre_x, (1.0 - height_factor) * centre_y, width_factor, height_factor};
}

// Only writes trace lines; nothing is computed here.
void ZoomOutTool::log_inputs(const zelvane::zoom_delta &d, const MouseState &mouse,
                             const zelvane_plugins::PortalBounds &bounds) const {
    logger_->trace("zoom_delta: x={}, y={}, width={}, height={}", d.x, d.y, d.width, d.height);
    logger_->trace("portal time: min={}, span={}", bounds.time.min, bounds.time.max - bounds.time.min);
    logger_->trace("portal freq: min={}, span={}", bounds.freq.min, bounds.freq.max - bounds.freq.min);
    logger_->trace("portal size: width={}, height={}", mouse.get_image_size().x, mouse.get_image_size().y);
}

zelvane_plugins::PortalBounds ZoomOutTool::zoom_out(bool psd, const MouseState &mouse, int time_direction,
                                                    const zelvane_plugins::PortalBounds &bounds) const {
    const zelvane::zoom_delta d = zoom_delta(mouse);
    log_inputs(d, mouse, bounds);
    const cv::Point2f size = mouse.get_image_size();
    // Turns the pixel offset into a fraction of the image: 80 / 800 = 0.1, the b passed to widen.
    // With the numbers above, the pressed value 50 sits at (50 + 12.5) / 125 = 0.5 of the new
    // range, just as it sat at 0.5 of the old one.
    const double bx = d.x / size.x;
    const double by = d.y / size.y;
    const bool vertical = is_vertical(time_direction);
    // The axis along x grows by the width factor, the one along y by the height factor.
    const double k_across = vertical ? d.width : d.height;
    const double b_across = vertical ? bx : by;
    const double k_other = vertical ? d.height : d.width;
    const double b_other = vertical ? by : bx;
    zelvane_plugins::PortalBounds out(bounds);
    out.freq = widen(bounds.freq, is_freq_ascending(time_direction), k_across, b_across);
    // The frequency axis always changes. The other axis is power on the PSD pane and time on the
    // spectrogram, and the one left alone is copied from bounds.
    if (psd) {
        // Power runs down from its largest value in the vertical layout, right from its smallest in the other.
        out.power = widen(bounds.power, !vertical, k_other, b_other);
    } else {
        out.time = widen(bounds.time, is_time_ascending(time_direction), k_other, b_other);
    }
    logger_->trace("zoom out bounds: {}", out.to_string());
    return out;
}

// zoom_out_spec and zoom_out_psd give the same calculation without the pointer and button checks
// of render.
zelvane_plugins::PortalBounds ZoomOutTool::zoom_out_spec(const MouseState &mouse, int time_direction,
                                                         const zelvane_plugins::PortalBounds &bounds) const {
    return zoom_out(false, mouse, time_direction, bounds);
}

zelvane_plugins::PortalBounds ZoomOutTool::zoom_out_psd(const MouseState &mouse, int time_direction,
                                                        const zelvane_plugins::PortalBounds &bounds) const {
    return zoom_out(true, mouse, time_direction, bounds);
}

void ZoomOutTool::render(bool psd, const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                         MouseState *mouse, zelvane_plugins::PortalBounds *new_bounds) const {
    // Runs while the button is held and on the release frame, so the view is recomputed on every
    // frame of the drag, including the release.
    if (mouse == nullptr || (!mouse->is_down() && !mouse->is_released()) || new_bounds == nullptr ||
        bounds == nullptr || time_direction == nullptr) {
        return;
    }
    // A drag whose rectangle has no area leaves new_bounds as it was, so a plain click does not
    // change the view.
    if (mouse->get_drag_rect().area() > 0) {
        *new_bounds = zoom_out(psd, *mouse, *time_direction, *bounds);
    }
}

// render_spec and render_psd differ only in the psd flag they pass on.
void ZoomOutTool::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                              cv::Mat * /*canvas*/, zelvane_plugins::PortalBounds *new_bounds) {
    render(false, time_direction, bounds, mouse, new_bounds);
}

void ZoomOutTool::render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                             cv::Mat * /*canvas*/, zelvane_plugins::PortalBounds *new_bounds) {
    render(true, time_direction, bounds, mouse, new_bounds);
}

} // namespace zelvane
