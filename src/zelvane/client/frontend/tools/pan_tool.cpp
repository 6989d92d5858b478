// Panning both panes: the value under the mouse follows it.
#include "zelvane/client/frontend/tools/pan_tool.h"

#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"

namespace zelvane {

namespace {

// Moves the range by `fraction` of its span: an ascending axis against the drag, a descending one with it.
void shift(zelvane_plugins::Range &r, bool ascending, double fraction) {
    const double by = (r.max - r.min) * fraction;
    if (ascending) {
        r.min -= by;
        r.max -= by;
    } else {
        r.min += by;
        r.max += by;
    }
}

bool dragging(const MouseState *mouse) {
    return mouse != nullptr && (mouse->is_down() || mouse->is_released());
}

} // namespace

PanTool::PanTool() : logger_(get_logger("PanTool")), config_(Config::config_struct()) {}

void PanTool::pan(bool psd, const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                  zelvane_plugins::PortalBounds *new_bounds) const {
    if (!dragging(mouse) || bounds == nullptr || new_bounds == nullptr || time_direction == nullptr) {
        return;
    }
    const cv::Size2f drag = mouse->get_drag_size();
    const cv::Point2f size = mouse->get_image_size();
    const double fx = static_cast<double>(drag.width) / size.x;
    const double fy = static_cast<double>(drag.height) / size.y;
    const bool vertical = is_vertical(*time_direction);
    zelvane_plugins::PortalBounds moved(*bounds);
    shift(moved.freq, is_freq_ascending(*time_direction), vertical ? fx : fy);
    if (psd) {
        // Power runs down from its largest value in the vertical layout, right from its smallest in the other.
        shift(moved.power, !vertical, vertical ? fy : fx);
    } else {
        shift(moved.time, is_time_ascending(*time_direction), vertical ? fy : fx);
    }
    *new_bounds = moved;
}

void PanTool::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                          cv::Mat * /*canvas*/, zelvane_plugins::PortalBounds *new_bounds) {
    pan(false, time_direction, bounds, mouse, new_bounds);
}

void PanTool::render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                         cv::Mat * /*canvas*/, zelvane_plugins::PortalBounds *new_bounds) {
    pan(true, time_direction, bounds, mouse, new_bounds);
}

} // namespace zelvane
