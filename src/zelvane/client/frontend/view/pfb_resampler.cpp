// Polyphase filter design and resampling.
#include "zelvane/client/frontend/view/pfb_resampler.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/window_functions.h"

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace zelvane {
namespace {

constexpr double MAX_AUTOMATIC_TAPS = 1 << 16;

struct TapWindow {
    int64_t first_input = 0; // input index of the first product
    int64_t first_tap = 0;   // bank column of the first product
    int64_t count = 0;       // 0: nothing of the input lies under the filter
};

// The input samples under the filter when its centre sits on input sample q.
TapWindow window_at(uint64_t q, int64_t before, int64_t after, int64_t g) {
    // q comes from an unsigned division, so a position before the input gives a huge q and falls outside here.
    if (q > static_cast<uint64_t>(INT64_MAX / 2)) {
        return {};
    }
    const int64_t first = static_cast<int64_t>(q) - before;
    const int64_t last = static_cast<int64_t>(q) + after;
    if (last < 0 || first > g) {
        return {};
    }
    const int64_t lo = std::max<int64_t>(first, 0);
    const int64_t hi = std::min<int64_t>(g, last);
    return {lo, lo - first, std::max<int64_t>(hi - lo, 0)};
}

std::complex<float> dot(const std::complex<float> *input, const float *taps, const TapWindow &w) {
    float re = 0.0f;
    float im = 0.0f;
    const std::complex<float> *x = input + w.first_input;
    const float *t = taps + w.first_tap;
    for (int64_t k = 0; k < w.count; ++k) {
        re += x[k].real() * t[k];
        im += x[k].imag() * t[k];
    }
    return {re, im};
}

} // namespace

PfbResampler::PfbResampler(double input_rate, double output_rate, uint64_t num_taps, uint64_t phases, double cutoff,
                           int window_type, double attenuation, double transition_width)
    : logger(get_logger("PfbResampler")), input_rate(input_rate), output_rate(output_rate), phases(phases) {
    if (!(input_rate > 0.0) || !(output_rate > 0.0) || !std::isfinite(input_rate) || !std::isfinite(output_rate)) {
        throw std::invalid_argument("PfbResampler: rates must be positive and finite");
    }
    if (phases == 0) {
        throw std::invalid_argument("PfbResampler: the number of phases must be at least 1");
    }
    // The cutoff and the transition width count in the smaller rate: a reduction of the rate must not let through
    // what the output cannot carry, or it folds back into the band. Expressed in the input rate they shrink.
    const double narrowing = std::min(input_rate, output_rate) / input_rate;
    uint64_t n = num_taps;
    if (n == 0) {
        const double automatic = std::ceil(static_cast<double>(phases) * attenuation / (transition_width * 22.0));
        if (!(automatic >= 1.0) || automatic > 1e8) {
            throw std::invalid_argument("PfbResampler: attenuation and transition width give no usable filter");
        }
        // A narrower transition needs proportionally more taps; bounded, so that a very large reduction costs a
        // wider transition rather than memory and time without end.
        n = static_cast<uint64_t>(std::max(automatic, std::min(std::ceil(automatic / narrowing), MAX_AUTOMATIC_TAPS)));
        // An even number of taps per phase puts the centre tap on phase 0, where an input sample lies: with an odd
        // number the output would lag by half an input sample.
        n = (n + 2 * phases - 1) / (2 * phases) * (2 * phases);
    }
    n = (n + phases - 1) / phases * phases;
    logger->debug("num_taps: {}", n);

    const double w = cutoff * narrowing * 2.0 * std::numbers::pi / static_cast<double>(phases);
    const cv::Mat window = make_window(static_cast<int64_t>(n), 1, window_type, true);
    const int64_t half = static_cast<int64_t>(n / 2);
    prototype.create(1, static_cast<int>(n), CV_32FC2);
    auto *taps = prototype.ptr<cv::Vec2f>(0);
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
        const auto a = static_cast<double>(i - half);
        const float tap = i == half ? static_cast<float>(w / std::numbers::pi)
                                    : static_cast<float>(std::sin(static_cast<float>(a * w)) / (a * std::numbers::pi));
        taps[i] = {tap, tap};
    }
    prototype = prototype.mul(window);
    const double sum = cv::sum(prototype)[0];
    prototype /= sum;

    const int per_phase = static_cast<int>(n / phases);
    cv::Mat transposed = prototype.reshape(2, per_phase).t();
    cv::flip(transposed, bank, 1);
    taps_before = (half - 1) / static_cast<int64_t>(phases);
    taps_after = half / static_cast<int64_t>(phases) + 1;
    cv::extractChannel(bank, bank_taps, 0);
    logger->debug("PfbResampler created");
}

int PfbResampler::resample(cv::Mat &output, const cv::Mat &input, double input_start, double start, double end) const {
    if (input.type() != CV_32FC2 || (input.rows != 1 && !input.empty())) {
        throw std::invalid_argument("PfbResampler::resample: input must be one row of CV_32FC2");
    }
    const int64_t g = input.cols;
    if (std::isnan(start)) {
        start = input_start;
    }
    if (std::isnan(end)) {
        end = static_cast<double>(g) / input_rate + input_start;
    }
    if (!(start < end)) {
        return 1;
    }
    const double samples = (end - start) * output_rate;
    // A count that does not fit one image row is refused rather than wrapped.
    if (!(samples >= 1.0) || samples >= static_cast<double>(INT32_MAX)) {
        return 1;
    }
    const auto count = static_cast<uint64_t>(samples);

    output = cv::Mat::zeros(1, static_cast<int>(count), CV_32FC2);
    const auto *x = g > 0 ? input.ptr<std::complex<float>>(0) : nullptr;
    auto *y = output.ptr<std::complex<float>>(0);
    const double step = input_rate * static_cast<double>(phases) / output_rate;
    const double offset = (start - input_start) * input_rate * static_cast<double>(phases);
    const auto l = phases;
    for (uint64_t i = 0; i < count; ++i) {
        const double b = static_cast<double>(i) * step + offset;
        if (!std::isfinite(b) || b >= 9.2e18 || b < -9.2e18) {
            continue;
        }
        const auto d = static_cast<int64_t>(std::floor(b));
        const auto frac = static_cast<float>(b - static_cast<double>(d));
        const auto ud = static_cast<uint64_t>(d);
        const uint64_t p = ud % l;
        const TapWindow w1 = window_at(ud / l, taps_before, taps_after, g);
        if (w1.count == 0) {
            continue;
        }
        const std::complex<float> y1 = dot(x, bank_taps.ptr<float>(static_cast<int>(p)), w1);
        const uint64_t p_next = (p + 1) % l;
        std::complex<float> y2;
        if (p_next != 0) {
            y2 = dot(x, bank_taps.ptr<float>(static_cast<int>(p_next)), w1);
        } else {
            const TapWindow w2 = window_at(static_cast<uint64_t>(d + 1) / l, taps_before, taps_after, g);
            if (w2.count == 0) {
                continue;
            }
            y2 = dot(x, bank_taps.ptr<float>(0), w2);
        }
        y[i] = frac * y2 + (1.0f - frac) * y1;
    }
    return 0;
}

} // namespace zelvane
