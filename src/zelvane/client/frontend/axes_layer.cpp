// Placing the axes of both panes for each time direction, and the layer that draws them.
#include "zelvane/client/frontend/axes_layer.h"

#include "zelvane/client/frontend/heckbert.h"
#include "zelvane/client/frontend/tick_dimens.h"
#include "zelvane/client/frontend/time_direction.h"
#include "zelvane/common/config.h"
#include "zelvane/common/loggers.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>

namespace zelvane {

namespace {

// Bounds hold frequencies in Hz and the axes are labelled in MHz: 2.4e9 Hz becomes 2400.
constexpr double HZ_TO_MHZ = 1e-6;

// Equal ends give a zero span and non-finite ends cannot be placed; either way the axis is
// skipped, not drawn.
bool drawable(double a, double b) {
    return a != b && std::isfinite(a) && std::isfinite(b);
}

struct Ends {
    double first;
    double second;
};

// The order of the pair follows the direction: an ascending direction gives min then max, any
// other swaps them, so the labels run the way the data is laid out.
Ends time_ends(int time_direction, const zelvane_plugins::PortalBounds &bounds) {
    if (is_time_ascending(time_direction)) {
        return {bounds.time.min, bounds.time.max};
    }
    return {bounds.time.max, bounds.time.min};
}

Ends freq_ends(int time_direction, const zelvane_plugins::PortalBounds &bounds) {
    if (is_freq_ascending(time_direction)) {
        return {bounds.freq.min * HZ_TO_MHZ, bounds.freq.max * HZ_TO_MHZ};
    }
    return {bounds.freq.max * HZ_TO_MHZ, bounds.freq.min * HZ_TO_MHZ};
}

void bottom_axis(Ends ends, cv::Mat &image, int kind, const std::shared_ptr<TickDimens> &dims) {
    if (drawable(ends.first, ends.second) && image.cols > 0) {
        // The pixel count is checked above zero first, so the cast to uint64_t never sees a
        // negative size.
        fit_horizontal_ticks(ends.first, ends.second, static_cast<uint64_t>(image.cols), kind, dims)
            .draw_horizontal_axis(image, *dims);
    }
}

void left_axis(Ends ends, cv::Mat &image, int kind, const std::shared_ptr<TickDimens> &dims) {
    if (drawable(ends.first, ends.second) && image.rows > 0) {
        fit_vertical_ticks(ends.first, ends.second, static_cast<uint64_t>(image.rows), kind, dims)
            .draw_vertical_axis(image, *dims);
    }
}

} // namespace

void draw_spec_axes(int time_direction, const zelvane_plugins::PortalBounds &bounds, cv::Mat &image,
                    const std::shared_ptr<TickDimens> &dims) {
    // Time ends are fitted with kind 1 and frequency ends with kind 0.
    const Ends time = time_ends(time_direction, bounds);
    const Ends freq = freq_ends(time_direction, bounds);
    // A vertical direction puts time on the left axis and frequency along the bottom; otherwise
    // the two swap.
    if (is_vertical(time_direction)) {
        left_axis(time, image, 1, dims);
        bottom_axis(freq, image, 0, dims);
    } else {
        bottom_axis(time, image, 1, dims);
        left_axis(freq, image, 0, dims);
    }
}

void draw_psd_axes(int time_direction, const zelvane_plugins::PortalBounds &bounds, cv::Mat &image,
                   const std::shared_ptr<TickDimens> &dims) {
    const Ends freq = freq_ends(time_direction, bounds);
    if (is_vertical(time_direction)) {
        bottom_axis(freq, image, 0, dims);
        // Power is passed unscaled; on the left axis max comes first, along the bottom min comes
        // first.
        left_axis({bounds.power.max, bounds.power.min}, image, 0, dims);
    } else {
        left_axis(freq, image, 0, dims);
        bottom_axis({bounds.power.min, bounds.power.max}, image, 0, dims);
    }
}

AxesLayer::AxesLayer() : logger_(get_logger("AxesLayer")), config_(Config::config_struct()) {}

AxesLayer::~AxesLayer() = default;

void AxesLayer::reload_config(const std::string & /*path*/) {
    std::string font_path;
    int font_height = 0;
    {
        auto lock = Config::lock_record();
        // The font path and size are read while the config record is locked; the tick dimensions
        // are built after the lock is released.
        font_path = (std::filesystem::path(config_->share_path) / config_->imgui_font).string();
        font_height = static_cast<int>(config_->imgui_font_size);
    }
    logger_->debug("reload_config: font_path: {}", font_path);
    // The tick dimensions are replaced whole; until the first reload `dims_` is empty and both
    // renders draw nothing.
    dims_ = std::make_shared<TickDimens>(font_height, 10, 2, 5, 1, 5, font_path, cv::Scalar(255, 255, 255, 255), -1,
                                         cv::LINE_8);
    logger_->debug("reload_config: complete");
}

void AxesLayer::report(const std::exception &e) {
    // The warning is logged only when the message changes, so a failure repeated on every frame is
    // logged once; a successful draw clears it, so the same error after a success is logged again.
    if (e.what() != last_error_) {
        last_error_ = e.what();
        logger_->warn("Axes not drawn: {}", last_error_);
    }
}

void AxesLayer::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                            zelvane::MouseState * /*mouse*/, cv::Mat *canvas,
                            zelvane_plugins::PortalBounds * /*new_bounds*/) {
    // Any null argument, or no tick dimensions yet, makes the call a silent no-op.
    if (!dims_ || time_direction == nullptr || bounds == nullptr || canvas == nullptr) {
        return;
    }
    try {
        draw_spec_axes(*time_direction, *bounds, *canvas, dims_);
        last_error_.clear();
    } catch (const std::exception &e) {
        report(e);
    }
}

void AxesLayer::render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                           zelvane::MouseState * /*mouse*/, cv::Mat *canvas,
                           zelvane_plugins::PortalBounds * /*new_bounds*/) {
    if (!dims_ || time_direction == nullptr || bounds == nullptr || canvas == nullptr) {
        return;
    }
    try {
        draw_psd_axes(*time_direction, *bounds, *canvas, dims_);
        last_error_.clear();
    } catch (const std::exception &e) {
        report(e);
    }
}

} // namespace zelvane
