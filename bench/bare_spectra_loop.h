// The least work of a spectrum row on one core, for the benchmarks' baselines: int8 samples windowed into the DFT's
// input, the same OpenCV DFT, Stokes I and dB, over rows half a DFT apart, without reader, reordering or batches.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zelvane/common/base/window_functions.h"
#include "zelvane/server/level_0/dft_plan_cache.h"

namespace zelvane::bench {

// `total` samples per channel of `channels` channels, channel-major [channel][time][pol][re, im] int8: the same
// pseudo-random input for every bare loop, so that their figures compare.
inline std::vector<int8_t> synthetic_raw(int64_t channels, int64_t total) {
    std::vector<int8_t> raw(static_cast<size_t>(channels * total * 4));
    uint32_t x = 12345;
    for (auto &v : raw) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int8_t>(static_cast<int>((x >> 24) % 33) - 16);
    }
    return raw;
}

class BareSpectraLoop {
public:
    // `total` samples per channel of `channels` channels, channel-major [channel][time][pol][re, im] int8.
    BareSpectraLoop(int64_t nfft, int64_t channels, int64_t total)
        : nfft_(nfft), channels_(channels), total_(total), raw_(synthetic_raw(channels, total)),
          window_(make_window(nfft, 1, WindowType::HANN, false)),
          input_(static_cast<int>(channels), static_cast<int>(nfft), CV_32FC2),
          output_(static_cast<int>(channels), static_cast<int>(nfft), CV_32FC2),
          power_(static_cast<size_t>(channels * nfft)) {
        plan_ = plans_.get_plan({static_cast<int>(nfft), static_cast<int>(channels), CV_32F, 2, 2,
                                 cv::DFT_ROWS | cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT, 0});
    }

    int64_t raw_bytes() const { return channels_ * total_ * 4; }

    // One pass over the samples; returns the rows made.
    int64_t run() {
        const int64_t half = nfft_ / 2;
        const float *w = window_.ptr<float>(0);
        const float db = 10.0f / std::log(10.0f);
        int64_t rows = 0;
        for (int64_t start = 0; start + nfft_ <= total_; start += half) {
            for (int pol = 0; pol < 2; ++pol) {
                for (int64_t c = 0; c < channels_; ++c) {
                    const int8_t *s = raw_.data() + ((c * total_ + start) * 2 + pol) * 2;
                    float *in = input_.ptr<float>(static_cast<int>(c));
                    for (int64_t j = 0; j < nfft_; ++j) {
                        in[2 * j] = static_cast<float>(s[4 * j]) * w[2 * j];
                        in[2 * j + 1] = static_cast<float>(s[4 * j + 1]) * w[2 * j];
                    }
                }
                applyPlan(plan_, input_, &output_);
                for (int64_t c = 0; c < channels_; ++c) {
                    const float *bins = output_.ptr<float>(static_cast<int>(c));
                    float *p = power_.data() + c * nfft_;
                    for (int64_t k = 0; k < nfft_; ++k) {
                        const float v = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
                        p[k] = pol == 0 ? v : p[k] + v + 1e-10f;
                    }
                }
            }
            cv::hal::log32f(power_.data(), power_.data(), static_cast<int>(power_.size()));
            for (auto &v : power_) {
                v *= db;
            }
            ++rows;
        }
        return rows;
    }
    const float *power() const { return power_.data(); }

private:
    int64_t nfft_;
    int64_t channels_;
    int64_t total_;
    std::vector<int8_t> raw_;
    cv::Mat window_;
    cv::Mat input_;
    cv::Mat output_;
    std::vector<float> power_;
    DftPlanCache plans_;
    std::shared_ptr<cv::hal::DFT2D> plan_;
};

} // namespace zelvane::bench
