// The arithmetic of the audio sink's picture.
#include "zelvane/client/frontend/iq_proc_sinks/audio_picture.h"

#include "zelvane/client/frontend/view/time_direction.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace zelvane {

// Shifting right by fft_order divides by 2^fft_order and drops any partial block: 5000 samples at
// order 10 give 4 rows, using 4096 samples and leaving 904 unused.
int64_t spectrogram_rows(size_t samples, int fft_order) {
    return static_cast<int64_t>(samples >> fft_order);
}

namespace {

// The DFT of every block of `rows` blocks of `size` samples, one block a row (CV_32FC2).
cv::Mat block_spectra(const zelvane_plugins::IQSamples &x, int rows, int size) {
    // The Mat wraps the samples in place without copying and reads rows x size complex values from
    // the start, so the caller must supply at least that many; cv::dft only reads them.
    const cv::Mat blocks(rows, size, CV_32FC2, const_cast<std::complex<float> *>(x.data()));
    cv::Mat spectra;
    // DFT_ROWS transforms each row on its own, so each output row is one block's unscaled spectrum
    // with frequency 0 in column 0.
    cv::dft(blocks, spectra, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    return spectra;
}

} // namespace

float signed_db(float value) {
    // 10 / ln 10 turns the natural log into 10 log10: value 99 gives 10 log10(100) = 20 dB, and
    // -99 gives -20 dB.
    static constexpr float DB_PER_NEPER = static_cast<float>(10.0 / std::numbers::ln10);
    const float sign = value > 0.0f ? 1.0f : -1.0f;
    return sign * DB_PER_NEPER * std::log(std::abs(value) + 1.0f);
}

cv::Mat stokes_spectrogram(const std::vector<zelvane_plugins::IQSamples> &channels, int fft_order,
                           size_t stokes_index) {
    const int size = 1 << fft_order;
    // Only the first channel sets the row count; at(0) throws std::out_of_range when there are no
    // channels at all.
    const int rows = static_cast<int>(spectrogram_rows(channels.at(0).size(), fft_order));
    cv::Mat image = cv::Mat::zeros(rows, size, CV_32FC1);
    if (rows == 0) {
        return image;
    }
    if (channels.size() == 2) {
        // A shorter second channel is silent where it has no samples; its blocks are never read past its end.
        const auto needed = static_cast<size_t>(rows) * static_cast<size_t>(size);
        zelvane_plugins::IQSamples padded;
        // Only a short second channel is copied; resize appends zero samples, and an empty
        // `padded` below selects the original channel, which is then long enough.
        if (channels[1].size() < needed) {
            padded = channels[1];
            padded.resize(needed);
        }
        const cv::Mat x = block_spectra(channels[0], rows, size);
        const cv::Mat y = block_spectra(padded.empty() ? channels[1] : padded, rows, size);
        for (int r = 0; r < rows; ++r) {
            const auto *xr = x.ptr<std::complex<float>>(r);
            const auto *yr = y.ptr<std::complex<float>>(r);
            auto *out = image.ptr<float>(r);
            for (int c = 0; c < size; ++c) {
                // Per frequency bin: I = |X|²+|Y|², Q = |X|²−|Y|², U = 2 Re(X conj Y), V = −2 Im(X
                // conj Y); every index above 2 gives V. For X = 1 and Y = i, X conj Y = −i, so U =
                // 0 and V = 2.
                switch (stokes_index) {
                case 0:
                    out[c] = std::norm(xr[c]) + std::norm(yr[c]);
                    break;
                case 1:
                    out[c] = std::norm(xr[c]) - std::norm(yr[c]);
                    break;
                case 2:
                    out[c] = 2.0f * (xr[c] * std::conj(yr[c])).real();
                    break;
                default:
                    out[c] = -2.0f * (xr[c] * std::conj(yr[c])).imag();
                    break;
                }
            }
        }
    } else {
        // One channel, or three or more: the power of each long enough channel is summed and
        // stokes_index plays no part.
        for (const auto &channel : channels) {
            if (static_cast<int64_t>(channel.size()) < static_cast<int64_t>(rows) * size) {
                continue; // a shorter channel has no share in the blocks it lacks
            }
            const cv::Mat spectra = block_spectra(channel, rows, size);
            for (int r = 0; r < rows; ++r) {
                const auto *sr = spectra.ptr<std::complex<float>>(r);
                auto *out = image.ptr<float>(r);
                for (int c = 0; c < size; ++c) {
                    out[c] += std::norm(sr[c]);
                }
            }
        }
    }
    // The log is taken after the powers are summed; Q, U and V can be negative, which is why the
    // sign is kept.
    for (int r = 0; r < rows; ++r) {
        auto *row = image.ptr<float>(r);
        for (int c = 0; c < size; ++c) {
            row[c] = signed_db(row[c]);
        }
    }
    // Frequency 0 to the middle: the halves change places.
    const int half = size / 2;
    // With size 8, half is 4: columns 0..3 take bins 4..7 (frequencies −4..−1) and columns 4..7
    // take bins 0..3, so frequency 0 lands in column 4. With size 1 the image is copied unchanged.
    cv::Mat shifted(image.size(), image.type());
    image.colRange(half, size).copyTo(shifted.colRange(0, size - half));
    image.colRange(0, half).copyTo(shifted.colRange(size - half, size));
    return shifted;
}

cv::Size picture_pane_size(float content_width, float content_height, float frame_height, int time_direction) {
    int width = 0;
    int height = 0;
    // Bit 0 of time_direction picks the layout: even gives each pane the full width and half the
    // height left after the frame, odd gives half the width and all that height. The cast comes
    // before the halving: 800 x 601 content with a 40 frame gives 800 x 280.
    if ((time_direction & 1) == 0) {
        width = static_cast<int>(content_width);
        height = static_cast<int>(content_height - frame_height) / 2;
    } else {
        width = static_cast<int>(content_width * 0.5f);
        height = static_cast<int>(content_height - frame_height);
    }
    return {std::max(width, 0), std::max(height, 0)};
}

double cursor_data_time(uint64_t cursor_frame, uint64_t total_frames, const zelvane_plugins::Range &full) {
    if (total_frames == 0) {
        return 0.0;
    }
    // The result counts from full.min, not from zero: frame 24000 of 48000 over [10, 20] gives 5.
    return static_cast<double>(cursor_frame) / static_cast<double>(total_frames) * (full.max - full.min);
}

double view_fraction(double t, const zelvane_plugins::Range &full, const zelvane_plugins::Range &view) {
    const double span = view.max - view.min;
    // The negated test also sends a NaN span to 0.
    if (!(span > 0.0)) {
        return 0.0;
    }
    // Adding full.min makes t absolute: full [10, 20], view [12, 16] and t = 4 give (4 + 10 − 12)
    // / 4 = 0.5.
    return (t + full.min - view.min) / span;
}

zelvane_plugins::Range scroll_view(const zelvane_plugins::Range &view, const zelvane_plugins::Range &full, double t) {
    const double w = view.max - view.min;
    const double full_span = full.max - full.min;
    if (!(w < full_span)) {
        return view;
    }
    // Over full [0, 100] with a 20-wide view: t = 5 pins it to [0, 20], t = 95 to [80, 100], and t
    // = 50 centres it at [40, 60].
    if (t < w / 2) {
        return {full.min, full.min + w};
    }
    if (t > full_span - w / 2) {
        return {full.max - w, full.max};
    }
    return {full.min + t - w / 2, full.min + t + w / 2};
}

uint64_t track_frame_at(double time, const zelvane_plugins::Range &full, uint64_t frames) {
    const double span = full.max - full.min;
    if (!(span > 0.0)) {
        return 0;
    }
    // A time at or past full.max gives `frames` itself, the end of the track: full [0, 10], 480000
    // frames and time 2.5 give 120000.
    const double fraction = std::clamp((time - full.min) / span, 0.0, 1.0);
    return static_cast<uint64_t>(fraction * static_cast<double>(frames));
}

std::string format_play_time(uint64_t frames, uint32_t rate) {
    // 4344000 frames at 48000 make 90500 ms, printed "0:01:30.500".
    const uint64_t ms = rate == 0 ? 0 : frames * 1000 / rate;
    char text[64];
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu.%03lu", static_cast<unsigned long>(ms / 3600000),
                  static_cast<unsigned long>(ms / 60000 % 60), static_cast<unsigned long>(ms / 1000 % 60),
                  static_cast<unsigned long>(ms % 1000));
    return text;
}

void draw_cursor(cv::Mat &image, double fraction, int time_direction, const cv::Scalar &color, int line_width) {
    if (image.empty() || !std::isfinite(fraction)) {
        return;
    }
    // The colour is kept blue-green-red-alpha; the panes are red-green-blue-alpha.
    const cv::Scalar rgba(color[2], color[1], color[0], color[3]);
    if (is_vertical(time_direction)) {
        const double rows = image.rows;
        // When time does not ascend, the position is measured from the far edge: 200 rows at
        // fraction 0.25 give row 50, or row 150 the other way.
        const double y = is_time_ascending(time_direction) ? rows * fraction : rows - rows * fraction;
        const int at = static_cast<int>(std::lround(y));
        cv::line(image, {0, at}, {image.cols, at}, rgba, line_width, cv::LINE_AA);
    } else {
        const double cols = image.cols;
        const double x = is_time_ascending(time_direction) ? cols * fraction : cols - cols * fraction;
        const int at = static_cast<int>(std::lround(x));
        cv::line(image, {at, 0}, {at, image.rows}, rgba, line_width, cv::LINE_AA);
    }
}

} // namespace zelvane
