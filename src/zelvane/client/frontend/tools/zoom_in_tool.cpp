// Rectangle zoom on both panes.
#include "zelvane/client/frontend/tools/zoom_in_tool.h"

#include "zelvane/client/frontend/view/drag_bounds.h"
#include "zelvane/common/base/colors.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"

#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <cstdint>

namespace zelvane {

namespace {

constexpr int FALLBACK_COLORMAP = 17; // CIVIDIS

// Adds a full 255 alpha to a colour-map entry, copying its three channels in their stored order.
cv::Scalar opaque(const cv::Vec3b &rgb) {
    return {static_cast<double>(rgb[0]), static_cast<double>(rgb[1]), static_cast<double>(rgb[2]), 255.0};
}

} // namespace

ZoomInTool::ZoomInTool() : logger_(get_logger("ZoomInTool")), config_(Config::config_struct()) {}

// The record lock is held only to copy the colour-map index; the table lookup happens after it is
// released.
void ZoomInTool::reload_config(const std::string & /*path*/) {
    int colormap = 0;
    {
        auto lock = Config::lock_record();
        colormap = config_->client_portal_colormap;
    }
    // Casting to unsigned lets one comparison reject negative values too: -1 becomes 4294967295,
    // which is above MAX_COLORMAP.
    if (static_cast<uint32_t>(colormap) > static_cast<uint32_t>(MAX_COLORMAP)) {
        logger_->warn("Invalid colormap: {}. Must be between 0 and 21. Using 17=CIVIDIS", colormap);
        colormap = FALLBACK_COLORMAP;
    }
    // Rows 0 and 255 are the first and last entries of the table, giving the rectangle two
    // contrasting colours.
    const cv::Mat lut = colormap_lut(colormap);
    outline_color = opaque(lut.at<cv::Vec3b>(0, 0));
    inner_color = opaque(lut.at<cv::Vec3b>(255, 0));
}

void ZoomInTool::render(bool spec, const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                        MouseState *mouse, cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) {
    if (mouse == nullptr) {
        return;
    }
    const cv::Rect rect = mouse->get_drag_rect();
    if (mouse->is_released()) {
        // A click with no drag has zero area and would collapse the view, so it leaves new_bounds
        // unchanged.
        if (rect.area() <= 0 || new_bounds == nullptr || bounds == nullptr || time_direction == nullptr) {
            return;
        }
        *new_bounds = spec ? bounds_from_spec_rect(*mouse, *time_direction, *bounds)
                           : bounds_from_psd_rect(*mouse, *time_direction, *bounds);
    } else if (mouse->is_down() && canvas != nullptr) {
        // The thick outline is drawn first and the thin inner line over its centre, so the box
        // shows both colours.
        cv::rectangle(*canvas, rect, outline_color, 4, cv::LINE_AA);
        cv::rectangle(*canvas, rect, inner_color, 1, cv::LINE_AA);
    }
}

// Both panes share render; only the function that turns the rectangle into bounds differs.
void ZoomInTool::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                             cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) {
    render(true, time_direction, bounds, mouse, canvas, new_bounds);
}

void ZoomInTool::render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                            cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) {
    render(false, time_direction, bounds, mouse, canvas, new_bounds);
}

} // namespace zelvane
