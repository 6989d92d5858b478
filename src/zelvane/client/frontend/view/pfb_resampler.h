// Arbitrary-ratio resampling of one row of complex samples with a polyphase filter bank.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// The row is read as if upsampled by `phases` (L) and low-pass filtered by a windowed-sinc prototype of N taps (a
// multiple of L); each output sample interpolates linearly between the outputs of two adjacent phases. Each phase
// sums to about 1/L, so the output carries that gain. A plain object, built and used on one thread.
class PfbResampler {
public:
    // num_taps 0 chooses N from the attenuation (dB) and the transition width; the cutoff and the transition width
    // are fractions of the smaller of the two rates, so that a reduction of the rate does not alias; window_type is a
    // window number (2 Hamming). Throws what the window function throws ("Unimplemented window") and
    // std::invalid_argument for rates or a phase count that cannot work.
    PfbResampler(double input_rate, double output_rate, uint64_t num_taps, uint64_t phases, double cutoff,
                 int window_type, double attenuation, double transition_width);

    // `input` is 1 x g of CV_32FC2 (re, im), `input_start` the time of its sample 0. The output covers [start, end)
    // at the output rate (NaN start: the input's start; NaN end: the input's end) and is (re)created 1 x count of
    // CV_32FC2. Returns 1 and leaves `output` untouched when the range holds no output sample; 0 otherwise. Output
    // samples whose filter window lies wholly outside the input are 0.
    int resample(cv::Mat &output, const cv::Mat &input, double input_start, double start, double end) const;

    uint64_t num_taps() const { return static_cast<uint64_t>(prototype.cols); }
    const cv::Mat &get_prototype() const { return prototype; }
    const cv::Mat &get_bank() const { return bank; }
    int64_t get_taps_before() const { return taps_before; }
    int64_t get_taps_after() const { return taps_after; }

private:
    std::shared_ptr<spdlog::logger> logger;
    double input_rate;
    double output_rate;
    uint64_t phases;
    cv::Mat prototype; // 1 x N, CV_32FC2, the same real tap in both channels
    cv::Mat bank;      // L x N/L, CV_32FC2: row p holds taps p, p + L, ... reversed
    int64_t taps_before;
    int64_t taps_after;
    cv::Mat bank_taps; // L x N/L, CV_32FC1: channel 0 of `bank`, for the inner loop
};

} // namespace zelvane
