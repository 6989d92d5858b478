// Placing the axes of both panes for each time direction, and drawing them.
#include "zelvane/client/frontend/view/axes_drawing.h"

#include "zelvane/client/frontend/view/heckbert.h"
#include "zelvane/client/frontend/view/tick_dimens.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/config/config.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <vector>

namespace zelvane {

namespace {

// Frequencies are kept in hertz and labelled in megahertz: 2.4e9 Hz becomes 2400.
constexpr double HZ_TO_MHZ = 1e-6;

// An axis with equal ends has no span to spread over its pixels, and a NaN or infinite end cannot
// be labelled, so either case draws nothing.
bool drawable(double a, double b) {
    return a != b && std::isfinite(a) && std::isfinite(b);
}

struct Ends {
    double first;
    double second;
};

// first is the value at the start of the axis, so the larger time comes first when time runs
// descending.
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

// The labels drawn so far; a later axis leaves out a label that would overlap one of them.
std::vector<AxisLabel> draw_axis(const AxisPlacement &axis, cv::Mat &image, const std::shared_ptr<TickDimens> &dims,
                                 const std::vector<AxisLabel> &taken) {
    if (!drawable(axis.first, axis.second)) {
        return {};
    }
    // An image with no columns or rows is skipped, so the pixel count passed as uint64_t is always
    // positive.
    if (axis.edge == AxisPlacement::BOTTOM && image.cols > 0) {
        return fit_horizontal_ticks(axis.first, axis.second, static_cast<uint64_t>(image.cols), axis.kind, dims)
            .draw_horizontal_axis(image, *dims, taken);
    }
    if (axis.edge == AxisPlacement::LEFT && image.rows > 0) {
        return fit_vertical_ticks(axis.first, axis.second, static_cast<uint64_t>(image.rows), axis.kind, dims)
            .draw_vertical_axis(image, *dims, taken);
    }
    return {};
}

void draw_axes(const std::vector<AxisPlacement> &axes, cv::Mat &image, const std::shared_ptr<TickDimens> &dims) {
    std::vector<AxisLabel> taken;
    for (const AxisPlacement &axis : axes) {
        // Axes are drawn in list order, and each sees the labels of those before it. An earlier
        // axis therefore wins where labels would overlap; in the spectrogram layouts, time is
        // listed first.
        const std::vector<AxisLabel> drawn = draw_axis(axis, image, dims, taken);
        taken.insert(taken.end(), drawn.begin(), drawn.end());
    }
}

} // namespace

std::vector<AxisPlacement> spec_axes_layout(int time_direction, const zelvane_plugins::PortalBounds &bounds) {
    const Ends time = time_ends(time_direction, bounds);
    const Ends freq = freq_ends(time_direction, bounds);
    if (is_vertical(time_direction)) {
        // The last field is 1 only for the time axis; frequency and power axes get 0.
        return {{AxisPlacement::LEFT, time.first, time.second, 1}, {AxisPlacement::BOTTOM, freq.first, freq.second, 0}};
    }
    return {{AxisPlacement::BOTTOM, time.first, time.second, 1}, {AxisPlacement::LEFT, freq.first, freq.second, 0}};
}

// Power ends are used as they are; only frequency passes through freq_ends and its megahertz
// scaling.
std::vector<AxisPlacement> psd_axes_layout(int time_direction, const zelvane_plugins::PortalBounds &bounds) {
    const Ends freq = freq_ends(time_direction, bounds);
    if (is_vertical(time_direction)) {
        // The largest power at the top.
        return {{AxisPlacement::BOTTOM, freq.first, freq.second, 0},
                {AxisPlacement::LEFT, bounds.power.max, bounds.power.min, 0}};
    }
    // The smallest power at the left.
    return {{AxisPlacement::LEFT, freq.first, freq.second, 0},
            {AxisPlacement::BOTTOM, bounds.power.min, bounds.power.max, 0}};
}

void draw_spec_axes(int time_direction, const zelvane_plugins::PortalBounds &bounds, cv::Mat &image,
                    const std::shared_ptr<TickDimens> &dims) {
    draw_axes(spec_axes_layout(time_direction, bounds), image, dims);
}

void draw_psd_axes(int time_direction, const zelvane_plugins::PortalBounds &bounds, cv::Mat &image,
                   const std::shared_ptr<TickDimens> &dims) {
    draw_axes(psd_axes_layout(time_direction, bounds), image, dims);
}

std::shared_ptr<TickDimens> configured_tick_dimens(const ConfigStruct &config, std::string &font_path) {
    int font_height = 0;
    {
        auto lock = Config::lock_record();
        // Both config fields are read under Config::lock_record. The font file is share_path
        // joined with imgui_font, and font_path hands that path back to the caller.
        font_path = (std::filesystem::path(config.share_path) / config.imgui_font).string();
        font_height = static_cast<int>(config.imgui_font_size);
    }
    // The numbers are major tick length 10 and width 2, minor tick length 5 and width 1, and label
    // padding 5; the colour is opaque white with thickness -1 and 8-connected lines. The
    // constructor throws if the path is empty or missing, and only the first TickDimens in the
    // process reads its font bytes.
    return std::make_shared<TickDimens>(font_height, 10, 2, 5, 1, 5, font_path, cv::Scalar(255, 255, 255, 255), -1,
                                        cv::LINE_8);
}

} // namespace zelvane
