// The polyphase resampler: its filter design, and what it makes of a constant, an impulse, a tone and time windows.
#include "zelvane/client/frontend/view/pfb_resampler.h"

#include "zelvane/common/base/loggers.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace zelvane {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

void ensure_loggers() {
    static const bool made = [] {
        append_logger_name("PfbResampler");
        create_loggers();
        return true;
    }();
    (void)made;
}

// The parameters the IQ extraction and the audio sink use.
PfbResampler system_resampler(double in_rate, double out_rate) {
    ensure_loggers();
    return PfbResampler(in_rate, out_rate, 0, 32, 0.5, 2, 90.0, 0.05);
}

cv::Mat constant_row(int n, std::complex<float> value) {
    return cv::Mat(1, n, CV_32FC2, cv::Scalar(value.real(), value.imag()));
}

std::complex<float> at(const cv::Mat &row, int i) {
    return row.at<std::complex<float>>(0, i);
}

TEST(PfbResamplerTest, TheSystemParametersGive2624TapsInA32By82Bank) {
    const PfbResampler r = system_resampler(1000.0, 48000.0);
    EXPECT_EQ(2624u, r.num_taps());
    EXPECT_EQ(32, r.get_bank().rows);
    EXPECT_EQ(82, r.get_bank().cols);
    EXPECT_EQ(CV_32FC2, r.get_bank().type());
    EXPECT_EQ(40, r.get_taps_before());
    EXPECT_EQ(42, r.get_taps_after());
    // Normalised: the taps sum to 1 and each phase to about 1/32.
    EXPECT_NEAR(1.0, cv::sum(r.get_prototype())[0], 1e-5);
    for (int p = 0; p < 32; ++p) {
        EXPECT_NEAR(1.0 / 32, cv::sum(r.get_bank().row(p))[0], 1e-3) << "phase " << p;
    }
    // Both channels hold the same real tap; the bank row p holds taps p, p + 32, ... reversed.
    const auto &proto = r.get_prototype();
    for (int c = 0; c < 82; c += 9) {
        const cv::Vec2f tap = r.get_bank().at<cv::Vec2f>(5, c);
        EXPECT_EQ(tap[0], tap[1]);
        EXPECT_EQ(proto.at<cv::Vec2f>(0, 5 + (81 - c) * 32)[0], tap[0]);
    }
}

TEST(PfbResamplerTest, TheCentreTapIsTheCutoffOverPiBeforeNormalisation) {
    const PfbResampler r = system_resampler(1000.0, 1000.0);
    // The Hamming window is 1 at the centre to within its symmetric rounding, and the raw taps sum to about 1: so
    // the centre tap is close to w / pi = 1/32 after normalisation too.
    EXPECT_NEAR(1.0 / 32, r.get_prototype().at<cv::Vec2f>(0, 1312)[0], 2e-4);
}

TEST(PfbResamplerTest, TapCountsAreRoundedUpToAMultipleOfThePhases) {
    ensure_loggers();
    struct Case {
        uint64_t taps, phases, expected;
    } cases[] = {{100, 32, 128}, {128, 32, 128}, {129, 32, 160}, {1, 4, 4}, {0, 32, 2624}, {0, 16, 1312}};
    for (const auto &c : cases) {
        const PfbResampler r(1.0, 1.0, c.taps, c.phases, 0.5, 2, 90.0, 0.05);
        EXPECT_EQ(c.expected, r.num_taps()) << c.taps << " taps, " << c.phases << " phases";
        EXPECT_EQ(static_cast<int64_t>(c.expected / c.phases), r.get_taps_before() + r.get_taps_after());
    }
}

TEST(PfbResamplerTest, AConstantInputGivesTheConstantTimesThePhaseGainAwayFromTheEdges) {
    for (const double out_rate : {1000.0, 2500.0, 731.0}) {
        const PfbResampler r = system_resampler(1000.0, out_rate);
        cv::Mat out;
        ASSERT_EQ(0, r.resample(out, constant_row(4000, {3.0f, -2.0f}), 0.0, NaN, NaN));
        const int n = out.cols;
        for (int i = n / 4; i < 3 * n / 4; i += 7) {
            EXPECT_NEAR(3.0 / 32, at(out, i).real(), 3e-4) << out_rate << " Hz, sample " << i;
            EXPECT_NEAR(-2.0 / 32, at(out, i).imag(), 3e-4) << out_rate << " Hz, sample " << i;
        }
    }
}

TEST(PfbResamplerTest, AnImpulseAtEqualRatesComesOutAtItsOwnTimeAsTheCentreTap) {
    const PfbResampler r = system_resampler(1000.0, 1000.0);
    cv::Mat in = constant_row(400, {0.0f, 0.0f});
    in.at<std::complex<float>>(0, 200) = {1.0f, 0.5f};
    cv::Mat out;
    ASSERT_EQ(0, r.resample(out, in, 0.0, NaN, NaN));
    ASSERT_EQ(400, out.cols);
    const float centre = r.get_prototype().at<cv::Vec2f>(0, 1312)[0];
    EXPECT_FLOAT_EQ(centre, at(out, 200).real());
    EXPECT_FLOAT_EQ(0.5f * centre, at(out, 200).imag());
    // The other samples meet the sinc's zero crossings: no delay, no ringing to speak of.
    for (int i = 0; i < 400; ++i) {
        if (i != 200) {
            EXPECT_LT(std::abs(at(out, i)), 1e-6 * centre * 1e3) << i;
        }
    }
}

TEST(PfbResamplerTest, AnImpulseUpsampledTracesTheFilterAroundItsOwnTime) {
    // Upsampled by 4: output i sits at input position i / 4, so the peak is at output 4 x 100 and the response is
    // symmetric about it.
    const PfbResampler r = system_resampler(1000.0, 4000.0);
    cv::Mat in = constant_row(200, {0.0f, 0.0f});
    in.at<std::complex<float>>(0, 100) = {1.0f, 0.0f};
    cv::Mat out;
    ASSERT_EQ(0, r.resample(out, in, 0.0, NaN, NaN));
    ASSERT_EQ(800, out.cols);
    cv::Point peak;
    cv::Mat re;
    cv::extractChannel(out, re, 0);
    cv::minMaxLoc(re, nullptr, nullptr, nullptr, &peak);
    EXPECT_EQ(400, peak.x);
    for (int k = 1; k < 40; ++k) {
        EXPECT_NEAR(at(out, 400 - k).real(), at(out, 400 + k).real(), 1e-6) << k;
    }
}

TEST(PfbResamplerTest, ATonePassesWithItsFrequencyAndThePhaseGain) {
    // 50 Hz at 1000 Hz, resampled to 300 Hz: the output still turns at 50 Hz.
    const double f = 50.0;
    const int n = 4000;
    cv::Mat in(1, n, CV_32FC2);
    for (int i = 0; i < n; ++i) {
        const double phase = 2 * std::numbers::pi * f * i / 1000.0;
        in.at<std::complex<float>>(0, i) = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    const PfbResampler r = system_resampler(1000.0, 300.0);
    cv::Mat out;
    ASSERT_EQ(0, r.resample(out, in, 0.0, NaN, NaN));
    ASSERT_EQ(1200, out.cols);
    for (int i = 300; i < 900; i += 11) {
        const double phase = 2 * std::numbers::pi * f * i / 300.0;
        const std::complex<float> expected(static_cast<float>(std::cos(phase) / 32),
                                           static_cast<float>(std::sin(phase) / 32));
        EXPECT_LT(std::abs(at(out, i) - expected), 5e-4) << i;
    }
}

// A unit tone of `hz` at `rate`, n samples from time 0, resampled over the whole input; what comes out in the middle
// (away from the ends, where the filter reaches past the input) is fitted to the tone at the output's times. Gain and
// phase are those of the fit relative to the phase gain 1/32 (a phase other than 0 is a delay), spur the power of
// what the fit leaves, relative to the fit.
struct ToneResponse {
    double gain_db = 0.0;
    double phase = 0.0;
    double spur_db = 0.0;
};

ToneResponse tone_response(const PfbResampler &r, double in_rate, double out_rate, double hz) {
    const int n = 6000;
    cv::Mat in(1, n, CV_32FC2);
    for (int i = 0; i < n; ++i) {
        const double phase = 2 * std::numbers::pi * hz * i / in_rate;
        in.at<std::complex<float>>(0, i) = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    cv::Mat out;
    EXPECT_EQ(0, r.resample(out, in, 0.0, NaN, NaN));
    const int from = static_cast<int>(out.cols * 0.1);
    const int to = static_cast<int>(out.cols * 0.9);
    std::complex<double> fit = 0.0;
    const auto tone = [&](int i) { return std::polar(1.0, 2 * std::numbers::pi * hz * i / out_rate); };
    for (int i = from; i < to; ++i) {
        fit += std::complex<double>(at(out, i)) * std::conj(tone(i));
    }
    fit /= to - from;
    double rest = 0.0;
    for (int i = from; i < to; ++i) {
        rest += std::norm(std::complex<double>(at(out, i)) - fit * tone(i));
    }
    rest /= to - from;
    return {20 * std::log10(std::abs(fit) * 32), std::arg(fit), 10 * std::log10(rest / std::norm(fit))};
}

// Tones swept over the pass band (90% of the narrower rate's band) keep the phase gain to a few hundredths of a dB,
// arrive without delay and come out alone; tones in the stop band (beyond 1.1 times the narrower rate's band edge, up
// to the input's own) are kept out. For a reduction of the rate, where the cutoff follows the output rate, for an
// increase, where images of the input must be kept out, and for equal rates. The rates are no simple ratio, so that
// the output falls at every phase and between every two.
TEST(PfbResamplerTest, SweptTonesShowAFlatPassBandAndADeepStopBand) {
    struct Case {
        double in_rate, out_rate;
        double spur_db; // the worst spur allowed in the pass band
    } cases[] = {{1000.0, 641.3, -70.0}, {1000.0, 2291.7, -55.0}, {1000.0, 1000.0, -100.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " Hz to " << c.out_rate << " Hz");
        const PfbResampler r = system_resampler(c.in_rate, c.out_rate);
        const double band = std::min(c.in_rate, c.out_rate) / 2;
        double worst_ripple = 0.0, worst_phase = 0.0, worst_spur = -300.0;
        for (int k = -24; k <= 24; ++k) {
            // Off any simple ratio of the rates, so that no spur can hide at the tone's own frequency.
            const double hz = (k + 0.37) / 24.0 * 0.9 * band;
            const ToneResponse t = tone_response(r, c.in_rate, c.out_rate, hz);
            worst_ripple = std::max(worst_ripple, std::abs(t.gain_db));
            worst_phase = std::max(worst_phase, std::abs(t.phase));
            worst_spur = std::max(worst_spur, t.spur_db);
        }
        EXPECT_LT(worst_ripple, 0.05);
        EXPECT_LT(worst_phase, 0.01);
        EXPECT_LT(worst_spur, c.spur_db);
        for (const double fraction : {1.1, 1.25, 1.5, 1.8}) {
            for (const double sign : {-1.0, 1.0}) {
                const double hz = sign * fraction * band;
                if (std::abs(hz) < c.in_rate / 2) {
                    EXPECT_LT(tone_response(r, c.in_rate, c.out_rate, hz).gain_db, -55.0) << hz << " Hz";
                }
            }
        }
    }
}

// The edge of the stop band is that of the Hamming-windowed design, whose side lobes fall off slowly: a rectangular
// window would leave far more there, a Hann or Blackman window far less.
TEST(PfbResamplerTest, TheStopBandEdgeIsThatOfTheHammingDesign) {
    const PfbResampler r = system_resampler(1000.0, 641.3);
    const struct {
        double fraction; // of the output's band edge
        double low_db, high_db;
    } cases[] = {{1.1, -63.0, -56.0}, {1.25, -70.0, -63.0}};
    for (const auto &c : cases) {
        const double level = tone_response(r, 1000.0, 641.3, c.fraction * 641.3 / 2).gain_db;
        EXPECT_GT(level, c.low_db) << c.fraction;
        EXPECT_LT(level, c.high_db) << c.fraction;
    }
}

TEST(PfbResamplerTest, TheOutputLengthIsExactForAnyTwoRates) {
    struct Case {
        double in_rate, out_rate;
        int g;
        double start, end;
        int expected;
    } cases[] = {
        {1000.0, 48000.0, 1000, NaN, NaN, 48000},
        {9980.0, 48000.0, 9980, NaN, NaN, 48000},
        {48000.0, 9980.0, 48000, NaN, NaN, 9980},
        {15625.0, 12000.0, 1000, NaN, NaN, 768},
        {1000.0, 333.0, 1000, NaN, NaN, 333},
        {1000.0, 1000.0, 10, 0.5, 2.5, 2000},
        {1000.0, 1e3 / 3.0, 30, 0.0, 0.03, 9}, // 9.99..., truncated
        {7.0, 11.0, 5, NaN, NaN, 7},
        {2048.0, 2000.0, 100, 10.0, 10.25, 500},
        {1e6, 44100.0, 1000000, NaN, NaN, 44100},
    };
    for (const auto &c : cases) {
        const PfbResampler r = system_resampler(c.in_rate, c.out_rate);
        cv::Mat out;
        const double input_start = std::isnan(c.start) ? 0.0 : c.start - 0.25;
        ASSERT_EQ(0, r.resample(out, constant_row(c.g, {1.0f, 0.0f}), input_start, c.start, c.end));
        EXPECT_EQ(1, out.rows);
        EXPECT_EQ(c.expected, out.cols) << c.in_rate << " -> " << c.out_rate;
        EXPECT_EQ(static_cast<int>((std::isnan(c.start) ? c.g / c.in_rate : c.end - c.start) * c.out_rate), out.cols);
    }
}

TEST(PfbResamplerTest, OutputBeforeTheInputOrBeyondItIsZero) {
    const PfbResampler r = system_resampler(1000.0, 1000.0);
    cv::Mat out;
    // Input covers [10, 10.1) s; the output [9.9, 10.3).
    ASSERT_EQ(0, r.resample(out, constant_row(100, {1.0f, 1.0f}), 10.0, 9.9, 10.3));
    ASSERT_EQ(400, out.cols);
    for (int i = 0; i < 400; ++i) {
        const bool outside = i < 100 - 42 || i >= 200 + 42;
        if (outside) {
            EXPECT_EQ(std::complex<float>(0.0f, 0.0f), at(out, i)) << i;
        }
    }
    EXPECT_NEAR(1.0 / 32, at(out, 150).real(), 3e-4);
    EXPECT_NE(0.0f, at(out, 101).real());
}

TEST(PfbResamplerTest, AnEmptyOrInvertedRangeReturnsOneAndLeavesTheOutputAlone) {
    const PfbResampler r = system_resampler(1000.0, 1000.0);
    struct Case {
        double start, end;
    } cases[] = {{1.0, 1.0}, {2.0, 1.0}, {1.0, 1.0005}, {NaN, -5.0}};
    for (const auto &c : cases) {
        cv::Mat out = constant_row(3, {7.0f, 7.0f});
        EXPECT_EQ(1, r.resample(out, constant_row(100, {1.0f, 0.0f}), 0.0, c.start, c.end)) << c.start;
        ASSERT_EQ(3, out.cols);
        EXPECT_EQ(std::complex<float>(7.0f, 7.0f), at(out, 0));
    }
}

TEST(PfbResamplerTest, AnUnknownWindowOrUnusableRatesAreRefused) {
    ensure_loggers();
    EXPECT_THROW(PfbResampler(1.0, 1.0, 0, 32, 0.5, 9, 90.0, 0.05), std::runtime_error);
    EXPECT_THROW(PfbResampler(0.0, 1.0, 0, 32, 0.5, 2, 90.0, 0.05), std::invalid_argument);
    EXPECT_THROW(PfbResampler(1.0, NaN, 0, 32, 0.5, 2, 90.0, 0.05), std::invalid_argument);
    EXPECT_THROW(PfbResampler(1.0, 1.0, 0, 0, 0.5, 2, 90.0, 0.05), std::invalid_argument);
}

} // namespace
} // namespace zelvane
