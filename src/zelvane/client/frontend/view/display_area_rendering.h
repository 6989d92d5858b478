// Turning spectrogram data into what a view shows: the warp from a mosaic to the display, the coloured
// spectrogram (transparent where there is no data) and the power-profile pane.
// Threads: any thread, on an area and a render cache that it alone uses meanwhile (the owner's locks, see DisplayArea).
#pragma once

#include "zelvane/client/frontend/view/plane_render_cache.h"

#include <opencv2/core/mat.hpp>

#include <memory>
#include <utility>

namespace zelvane {

class DisplayArea;

using SpanD = std::pair<double, double>; // (min, max): seconds or Hz

// The affine map (2 x 3, CV_64F) from mosaic pixels (columns frequency, rows time) covering `slice_time` x
// `slice_freq` to a display of `display_size` showing `bounds_time` x `bounds_freq` in the time direction, and the
// all-ones dilation kernel (CV_8U, rows time, columns frequency) spanning the mosaic pixels that fall on one
// display pixel, at most 10 x 10.
void calc_warp(SpanD slice_time, SpanD slice_freq, cv::Size content_size, SpanD bounds_time, SpanD bounds_freq,
               cv::Size display_size, int time_direction, cv::Mat &kernel, cv::Mat &matrix);

// Colours the area's spectrum into cache.spec_image and its power profile into cache.psd_image. Clipping and the
// profile are redone only when the area's content_dirty is set, the colour table applied only when color_dirty is
// set; both flags are cleared. `lut` is colormap_lut of the area's colour map. PSD mode: 0 maximum over time, 1 the
// line at time.min, 2 the line at `fraction` of the time span.
void render_display_area(const std::shared_ptr<DisplayArea> &area, const cv::Mat &lut, PlaneRenderCache &cache,
                         int psd_mode, double fraction);

// psd_low and psd_high (one row each, one value per frequency pixel) from the clipped spectrum.
void compute_psd(const cv::Mat &clipped, PlaneRenderCache &cache, int psd_mode, double fraction);

// The band between the two profiles, filled with the colour bar: psd_band_mask and psd_fill.
void draw_psd(const cv::Mat &colorbar, PlaneRenderCache &cache);

// psd_colored with an opaque fourth channel, into psd_colored_alpha.
void add_opaque_alpha(PlaneRenderCache &cache);

} // namespace zelvane
