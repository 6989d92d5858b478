// The arithmetic of the audio sink's picture: Stokes spectrograms in signed dB, pane sizes, the scrolling of the
// view with the play position and the cursor line. Free of the GUI so that it is tested headless.
// Functions of their arguments only: any thread may call them (the picture worker and the export do).
#pragma once

#include "zelvane_plugins/iq_proc_iface.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane {

// The Stokes parameters by number.
inline constexpr std::array<const char *, 4> STOKES_LABELS = {
    "I - Total Intensity", "Q - Linear Polarization Along X-axis", "U - Linear Polarization Along 45-degree axis",
    "V - Circular Polarization"};

// Whole blocks of 2^fft_order samples in `samples` samples.
int64_t spectrogram_rows(size_t samples, int fft_order);

// rows x 2^fft_order CV_32FC1 of the spectra of consecutive blocks of channel samples: with two channels the Stokes
// parameter `stokes_index` of X and Y, otherwise the summed power of all channels. Signed dB, frequency 0 in the
// middle column (columns run from the lowest to the highest frequency). Needs at least one whole block. The first
// channel sets the rows; a shorter second one counts as silent where it has no samples.
cv::Mat stokes_spectrogram(const std::vector<zelvane_plugins::IQSamples> &channels, int fft_order, size_t stokes_index);

// sign(v) x 10 log10(|v| + 1), sign 0 counted as negative (so 0 stays 0).
float signed_db(float value);

// Both picture panes: a vertical time axis stacks them, else they stand side by side. Sizes below 0 become 0.
cv::Size picture_pane_size(float content_width, float content_height, float frame_height, int time_direction);

// Data time of the play position from the track start: cursor / total x the full time span (0 without a track).
double cursor_data_time(uint64_t cursor_frame, uint64_t total_frames, const zelvane_plugins::Range &full);

// Where data time `t` (from the full range's start) lies in the view, as a fraction of the view's span; 0 for an
// empty view.
double view_fraction(double t, const zelvane_plugins::Range &full, const zelvane_plugins::Range &view);

// The view of the same width that keeps data time `t` in its middle, held inside the full range; a view as wide as
// the full range or wider stays as it is.
zelvane_plugins::Range scroll_view(const zelvane_plugins::Range &view, const zelvane_plugins::Range &full, double t);

// The frame of a track of `frames` frames over the full range that plays at data time `time` (seconds, like the
// range), cut to a whole frame and held inside the track.
uint64_t track_frame_at(double time, const zelvane_plugins::Range &full, uint64_t frames);

// A line across the image (red-green-blue-alpha) at `fraction` of the time axis, in `color` kept
// blue-green-red-alpha; nothing for an empty image or a fraction that is not finite.
void draw_cursor(cv::Mat &image, double fraction, int time_direction, const cv::Scalar &color, int line_width);

// "h:mm:ss.mmm" of `frames` frames at `rate` frames a second, each part cut toward zero.
std::string format_play_time(uint64_t frames, uint32_t rate);

} // namespace zelvane
