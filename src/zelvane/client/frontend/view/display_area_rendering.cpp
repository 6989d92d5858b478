// Warp geometry, colouring and the power-profile pane.
#include "zelvane/client/frontend/view/display_area_rendering.h"

#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/time_direction.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace zelvane {
namespace {

constexpr int MAX_KERNEL = 10;

// Mosaic pixels that fall on one display pixel along an axis, from the display's pixels per unit over the mosaic's.
int kernel_extent(double display_pixels, double display_span, double content_pixels, double content_span) {
    const auto ratio =
        static_cast<float>((display_pixels / std::fabs(display_span)) / (content_pixels / std::fabs(content_span)));
    const float inverse = 1.0f / ratio;
    if (std::isnan(inverse)) {
        return 1;
    }
    // A ratio a rounding error below one display pixel per mosaic pixel must not double the kernel.
    const float extent = std::max(std::ceil(inverse - 1e-3f), 1.0f);
    return extent >= static_cast<float>(MAX_KERNEL) ? MAX_KERNEL : static_cast<int>(extent);
}

// A profile value as a polygon coordinate along the power axis; values outside the range are held at its edges.
double power_fraction(float value, const zelvane_plugins::Range &power) {
    const double span = power.max - power.min;
    if (!(span > 0.0) || std::isnan(value)) {
        return 0.0;
    }
    return std::clamp((static_cast<double>(value) - power.min) / span, 0.0, 1.0);
}

} // namespace

void calc_warp(SpanD slice_time, SpanD slice_freq, cv::Size content_size, SpanD bounds_time, SpanD bounds_freq,
               cv::Size display_size, int time_direction, cv::Mat &kernel, cv::Mat &matrix) {
    const double w = content_size.width;
    const double h = content_size.height;
    const double W = display_size.width;
    const double H = display_size.height;
    auto x_of = [&](double f) { return (f - slice_freq.first) * w / (slice_freq.second - slice_freq.first); };
    auto y_of = [&](double t) { return (t - slice_time.first) * h / (slice_time.second - slice_time.first); };

    const bool freq_up = is_freq_ascending(time_direction);
    const bool time_up = is_time_ascending(time_direction);
    const double B = freq_up ? bounds_freq.first : bounds_freq.second;
    const double A = freq_up ? bounds_freq.second : bounds_freq.first;
    const double H0 = time_up ? bounds_time.first : bounds_time.second;
    const double G = time_up ? bounds_time.second : bounds_time.first;

    // x_of and y_of measure from the mosaic's outer edge (pixel i spans [i, i + 1)), as the bounds' corners must land
    // on the display's outer corners. The warp measures from pixel centres (pixel i is at i), so both sides move by
    // half a pixel: a display pixel then shows the mosaic pixel under its centre, whichever way an axis runs.
    // Without it, a descending axis, which maps its far edge onto column 0, showed the neighbouring mosaic pixel.
    const auto centred = [](double x, double y) {
        return cv::Point2f(static_cast<float>(x - 0.5), static_cast<float>(y - 0.5));
    };
    const std::array<cv::Point2f, 3> destination{centred(0.0, 0.0), centred(0.0, H), centred(W, 0.0)};
    std::array<cv::Point2f, 3> source;
    if (is_vertical(time_direction)) {
        source = {centred(x_of(B), y_of(H0)), centred(x_of(B), y_of(G)), centred(x_of(A), y_of(H0))};
    } else {
        source = {centred(x_of(B), y_of(H0)), centred(x_of(A), y_of(H0)), centred(x_of(B), y_of(G))};
    }
    matrix = cv::getAffineTransform(source.data(), destination.data());

    const double freq_display_pixels = is_vertical(time_direction) ? W : H;
    const double time_display_pixels = is_vertical(time_direction) ? H : W;
    const int k_f = kernel_extent(freq_display_pixels, bounds_freq.second - bounds_freq.first, w,
                                  slice_freq.second - slice_freq.first);
    const int k_t = kernel_extent(time_display_pixels, bounds_time.second - bounds_time.first, h,
                                  slice_time.second - slice_time.first);
    kernel = cv::Mat::ones(k_t, k_f, CV_8UC1);
}

void compute_psd(const cv::Mat &clipped, PlaneRenderCache &cache, int psd_mode, double fraction) {
    const bool vertical = is_vertical(cache.time_direction);
    // Time runs along the rows when vertical: reduce the rows (dim 0) to one value per frequency column.
    const int time_dim = vertical ? 0 : 1;
    cv::Mat low;
    cv::reduce(clipped, low, time_dim, cv::REDUCE_MIN);
    cv::Mat high;
    if (psd_mode == 1 || psd_mode == 2) {
        const int lines = vertical ? clipped.rows : clipped.cols;
        const double wanted =
            psd_mode == 1 || std::isnan(fraction) ? 0.0 : std::clamp(lines * fraction, 0.0, static_cast<double>(lines));
        const int k = std::min(std::max(static_cast<int>(wanted), 0), lines - 1);
        // Counted from the time.min edge of the display.
        const int line = is_time_ascending(cache.time_direction) ? k : lines - 1 - k;
        high = vertical ? clipped.row(line).clone() : clipped.col(line).clone();
    } else {
        cv::reduce(clipped, high, time_dim, cv::REDUCE_MAX);
    }
    if (vertical) {
        cache.psd_low = low;
        cache.psd_high = high;
    } else {
        cv::transpose(low, cache.psd_low);
        cv::transpose(high, cache.psd_high);
    }
}

void draw_psd(const cv::Mat &colorbar, PlaneRenderCache &cache) {
    cache.psd_band_mask = cv::Mat::zeros(colorbar.size(), CV_8UC1);
    cache.psd_fill = cv::Mat::zeros(colorbar.size(), CV_8UC1);
    const int n = cache.psd_low.cols;
    cache.polygon.assign(static_cast<size_t>(2 * n), cv::Point());
    if (n == 0 || colorbar.empty()) {
        return;
    }
    const bool vertical = is_vertical(cache.time_direction);
    const double along = vertical ? colorbar.cols : colorbar.rows;
    const double g = (vertical ? colorbar.rows : colorbar.cols) - 1;
    for (int i = 0; i < n; ++i) {
        const int c = static_cast<int>(along / n * i);
        const double low = power_fraction(cache.psd_low.at<float>(0, i), cache.bounds.power) * g;
        const double high = power_fraction(cache.psd_high.at<float>(0, i), cache.bounds.power) * g;
        auto &low_point = cache.polygon[static_cast<size_t>(i)];
        auto &high_point = cache.polygon[static_cast<size_t>(2 * n - 1 - i)];
        if (vertical) {
            low_point = {c, static_cast<int>(g - low)};
            high_point = {c, static_cast<int>(g - high)};
        } else {
            low_point = {static_cast<int>(low), c};
            high_point = {static_cast<int>(high), c};
        }
    }
    cv::fillPoly(cache.psd_band_mask, std::vector<std::vector<cv::Point>>{cache.polygon}, cv::Scalar(1), cv::LINE_8);
    colorbar.copyTo(cache.psd_fill, cache.psd_band_mask);
}

void add_opaque_alpha(PlaneRenderCache &cache) {
    cv::split(cache.psd_colored, cache.psd_channels.data());
    cache.psd_channels.resize(4);
    cache.psd_channels[3] = cv::Mat(cache.psd_colored.size(), CV_8UC1, cv::Scalar(255));
    cv::merge(cache.psd_channels, cache.psd_colored_alpha);
}

void render_display_area(const std::shared_ptr<DisplayArea> &area, const cv::Mat &lut, PlaneRenderCache &cache,
                         int psd_mode, double fraction) {
    cache.bounds = area->bounds;
    cache.time_direction = area->time_direction;
    const auto &power = cache.bounds.power;
    {
        std::lock_guard flags(area->flags_mutex);
        // A new display size makes every stage stale, whatever the flags say.
        const bool resized =
            cache.clipped.size() != area->spectrum.size() || cache.psd_fill.size() != area->colorbar.size();
        if (area->content_dirty || resized) {
            cv::min(area->spectrum, power.max, cache.clipped);
            cv::compare(cache.clipped, power.min, cache.below_min_mask, cv::CMP_LE);
            cache.below_min_mask.convertTo(cache.below_min, CV_32F);
            cache.clipped.setTo(power.min, cache.below_min_mask);
            compute_psd(cache.clipped, cache, psd_mode, fraction);
            draw_psd(area->colorbar, cache);
        }
        if (area->color_dirty || area->content_dirty || resized || cache.colored.size() != cache.clipped.size()) {
            const double span = power.max - power.min;
            // A zero-width power range has no scale; everything then colours as the range's bottom.
            const float s = span > 0.0 ? static_cast<float>(255.0 / span) : 0.0f;
            const float shift = static_cast<float>(-power.min * s);
            cache.clipped.convertTo(cache.scaled, CV_8U, s, shift);
            cv::Mat grey3;
            cv::cvtColor(cache.scaled, grey3, cv::COLOR_GRAY2RGB);
            cv::LUT(grey3, lut, cache.colored);
            cv::cvtColor(cache.psd_fill, grey3, cv::COLOR_GRAY2RGB);
            cv::LUT(grey3, lut, cache.psd_colored);
        }
        area->color_dirty = false;
        area->content_dirty = false;
        cv::split(cache.colored, cache.spec_channels.data());
        cache.spec_channels.resize(4);
        cache.spec_channels[3] = area->mask;
        cv::merge(cache.spec_channels, cache.colored_alpha);
        add_opaque_alpha(cache);
    }
    cache.colored_alpha.copyTo(cache.spec_image);
    cache.psd_colored_alpha.copyTo(cache.psd_image);
}

} // namespace zelvane
