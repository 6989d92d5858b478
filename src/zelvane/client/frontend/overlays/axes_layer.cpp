// The overlay that draws the axes of both panes.
#include "zelvane/client/frontend/overlays/axes_layer.h"

#include "zelvane/client/frontend/view/axes_drawing.h"
#include "zelvane/client/frontend/view/tick_dimens.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include <opencv2/core/mat.hpp>
#include <spdlog/spdlog.h>

namespace zelvane {

// Nothing is drawn until reload_config has built dims_, because draw returns early while dims_ is
// empty.
AxesLayer::AxesLayer() : logger_(get_logger("AxesLayer")), config_(Config::config_struct()) {}

AxesLayer::~AxesLayer() = default;

void AxesLayer::reload_config(const std::string & /*path*/) {
    std::string font_path;
    // font_path is written by configured_tick_dimens and used here only for the debug line below.
    dims_ = configured_tick_dimens(*config_, font_path);
    logger_->debug("reload_config: font_path: {}", font_path);
    logger_->debug("reload_config: complete");
}

void AxesLayer::report(const std::exception &e) {
    // Messages are compared by their text, so a different failure while frames keep failing is
    // logged again, while the same message repeated stays silent.
    if (e.what() != last_error_) {
        last_error_ = e.what();
        logger_->warn("Axes not drawn: {}", last_error_);
    }
}

void AxesLayer::draw(bool psd, const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                     cv::Mat *canvas) {
    // A frame before the first successful reload_config, or with any null pointer from the host,
    // is skipped without logging.
    if (!dims_ || time_direction == nullptr || bounds == nullptr || canvas == nullptr) {
        return;
    }
    try {
        if (psd) {
            draw_psd_axes(*time_direction, *bounds, *canvas, dims_);
        } else {
            draw_spec_axes(*time_direction, *bounds, *canvas, dims_);
        }
        // Clearing after a drawn frame lets the same error be logged again if it comes back later.
        last_error_.clear();
    } catch (const std::exception &e) {
        report(e);
    }
}

void AxesLayer::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                            zelvane::MouseState * /*mouse*/, cv::Mat *canvas,
                            zelvane_plugins::PortalBounds * /*new_bounds*/) {
    // The spectrogram pane; the mouse and new_bounds are ignored, so the layer never moves the
    // view.
    draw(false, time_direction, bounds, canvas);
}

void AxesLayer::render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                           zelvane::MouseState * /*mouse*/, cv::Mat *canvas,
                           zelvane_plugins::PortalBounds * /*new_bounds*/) {
    draw(true, time_direction, bounds, canvas);
}

} // namespace zelvane
