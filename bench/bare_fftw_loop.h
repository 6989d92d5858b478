// The bare spectrum loop of bare_spectra_loop.h with FFTW's single-precision DFT (plans measured once), as the
// machine's reference for what a spectrum row can cost; the stage itself uses OpenCV's DFT.
#pragma once

#include <fftw3.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bare_spectra_loop.h"
#include "zelvane/common/base/window_functions.h"

namespace zelvane::bench {

class BareFftwLoop {
public:
    // `total` samples per channel of `channels` channels, channel-major [channel][time][pol][re, im] int8.
    BareFftwLoop(int64_t nfft, int64_t channels, int64_t total)
        : nfft_(nfft), channels_(channels), total_(total), raw_(synthetic_raw(channels, total)),
          window_(make_window(nfft, 1, WindowType::HANN, false)), power_(static_cast<size_t>(channels * nfft)) {
        in_ = fftwf_alloc_complex(static_cast<size_t>(nfft));
        out_ = fftwf_alloc_complex(static_cast<size_t>(nfft));
        // The planner is not thread-safe; loops are made one after the other anyway, but tests of several threads
        // may make them at once.
        static std::mutex planner;
        const std::lock_guard<std::mutex> lock(planner);
        plan_ = fftwf_plan_dft_1d(static_cast<int>(nfft), in_, out_, FFTW_FORWARD, FFTW_MEASURE);
    }
    ~BareFftwLoop() {
        fftwf_destroy_plan(plan_);
        fftwf_free(in_);
        fftwf_free(out_);
    }
    BareFftwLoop(const BareFftwLoop &) = delete;
    BareFftwLoop &operator=(const BareFftwLoop &) = delete;

    int64_t raw_bytes() const { return channels_ * total_ * 4; }

    // One pass over the samples; returns the rows made.
    int64_t run() {
        const int64_t half = nfft_ / 2;
        const float *w = window_.ptr<float>(0);
        const float db = 10.0f / std::log(10.0f);
        int64_t rows = 0;
        for (int64_t start = 0; start + nfft_ <= total_; start += half) {
            for (int64_t c = 0; c < channels_; ++c) {
                float *p = power_.data() + c * nfft_;
                for (int pol = 0; pol < 2; ++pol) {
                    const int8_t *s = raw_.data() + ((c * total_ + start) * 2 + pol) * 2;
                    for (int64_t j = 0; j < nfft_; ++j) {
                        in_[j][0] = static_cast<float>(s[4 * j]) * w[2 * j];
                        in_[j][1] = static_cast<float>(s[4 * j + 1]) * w[2 * j];
                    }
                    fftwf_execute(plan_);
                    for (int64_t k = 0; k < nfft_; ++k) {
                        const float v = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
                        p[k] = pol == 0 ? v : p[k] + v + 1e-10f;
                    }
                }
                cv::hal::log32f(p, p, static_cast<int>(nfft_));
                for (int64_t k = 0; k < nfft_; ++k) {
                    p[k] *= db;
                }
            }
            ++rows;
        }
        return rows;
    }

private:
    int64_t nfft_;
    int64_t channels_;
    int64_t total_;
    std::vector<int8_t> raw_;
    cv::Mat window_;
    std::vector<float> power_;
    fftwf_complex *in_ = nullptr;
    fftwf_complex *out_ = nullptr;
    fftwf_plan plan_ = nullptr;
};

} // namespace zelvane::bench
