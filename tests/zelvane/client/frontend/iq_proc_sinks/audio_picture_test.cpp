// The arithmetic of the audio picture: signed dB, Stokes spectrograms, pane sizes, scrolling, the cursor line, the
// time text.
#include "zelvane/client/frontend/iq_proc_sinks/audio_picture.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace zelvane {
namespace {

using zelvane_plugins::IQSamples;
using zelvane_plugins::Range;

// Draws seeded Gaussian I/Q samples, so every run sees the same data; different seeds give
// channels that are uncorrelated with each other.
IQSamples noise(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    IQSamples x(n);
    for (auto &v : x) {
        v = {normal(random), normal(random)};
    }
    return x;
}

TEST(AudioPictureTest, SignedDecibels) {
    const struct {
        float value;
        float db;
    } cases[] = {{99.0f, 20.0f}, {-99.0f, -20.0f}, {0.0f, 0.0f}, {9.0f, 10.0f}};
    for (const auto &c : cases) {
        EXPECT_NEAR(c.db, signed_db(c.value), 1e-5) << c.value;
    }
}

TEST(AudioPictureTest, RowsAreWholeBlocksOfTheFftSize) {
    // Rows count whole FFT blocks of 2^order samples: 300 / 128 = 2, and 300 / 16 = 18.75, which
    // truncates to 18. The columns are one per bin, 2^4 = 16.
    EXPECT_EQ(2, spectrogram_rows(300, 7));
    EXPECT_EQ(18, spectrogram_rows(300, 4));
    const cv::Mat image = stokes_spectrogram({noise(300, 1), noise(300, 2)}, 4, 0);
    EXPECT_EQ(18, image.rows);
    EXPECT_EQ(16, image.cols);
}

// Indices 0 to 3 select I, Q, U and V. With Y equal to X, Q and V cancel and U equals I.
TEST(AudioPictureTest, IdenticalChannelsGiveNoQOrVAndUEqualToI) {
    const IQSamples x = noise(1024, 3);
    const std::vector<IQSamples> both{x, x};
    const cv::Mat i = stokes_spectrogram(both, 6, 0);
    const cv::Mat q = stokes_spectrogram(both, 6, 1);
    const cv::Mat u = stokes_spectrogram(both, 6, 2);
    const cv::Mat v = stokes_spectrogram(both, 6, 3);
    EXPECT_LT(cv::norm(q, cv::NORM_INF), 1e-3);
    EXPECT_LT(cv::norm(v, cv::NORM_INF), 1e-3);
    EXPECT_LT(cv::norm(u, i, cv::NORM_INF), 1e-3);
    // Guards against a pass where every picture is simply zero.
    EXPECT_GT(cv::norm(i, cv::NORM_INF), 10.0);
}

TEST(AudioPictureTest, AShorterSecondChannelIsSilentWhereItHasNoSamples) {
    std::vector<IQSamples> channels{noise(1024, 4), noise(1024, 5)};
    // Shrunk in place: the samples past the new end stay in memory, so a read past it would see them.
    channels[1].resize(512);
    const cv::Mat i = stokes_spectrogram(channels, 6, 0);
    const cv::Mat q = stokes_spectrogram(channels, 6, 1);
    // 1024 / 64 gives 16 rows, and the 512 samples left in the second channel only reach rows 0 to
    // 7.
    ASSERT_EQ(16, i.rows);
    // Q = |X|^2 - |Y|^2 equals I = |X|^2 + |Y|^2 exactly where Y is silent.
    EXPECT_LT(cv::norm(q.rowRange(8, 16), i.rowRange(8, 16), cv::NORM_INF), 1e-3);
    EXPECT_GT(cv::norm(q.rowRange(0, 8), i.rowRange(0, 8), cv::NORM_INF), 1.0);
}

TEST(AudioPictureTest, ColumnsRunFromTheLowestToTheHighestFrequency) {
    // A tone a quarter of the rate above the centre lands three quarters across; one below, a quarter across.
    const int size = 64;
    for (const int sign : {1, -1}) {
        IQSamples x(size * 8);
        for (size_t k = 0; k < x.size(); ++k) {
            // The phase advances a quarter cycle per sample, and sign picks a positive or negative
            // frequency.
            const double phase = sign * 2 * std::numbers::pi * 0.25 * static_cast<double>(k);
            x[k] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
        }
        const cv::Mat image = stokes_spectrogram({x}, 6, 0);
        cv::Point peak;
        // With 512 samples and 64-sample blocks there are 8 rows; any row holds the steady tone.
        cv::minMaxLoc(image.row(3), nullptr, nullptr, nullptr, &peak);
        // Of the 64 columns the centre is 32, and a quarter of the rate is 16 bins, so the peaks
        // fall at 32 + 16 = 48 and 32 − 16 = 16.
        EXPECT_EQ(sign > 0 ? 48 : 16, peak.x);
    }
}

TEST(AudioPictureTest, PaneSizesByTimeDirection) {
    // The numbers fit 23 being taken from the 500 height: direction 0 halves the rest to 238,
    // while direction 1 halves the width to 300 and keeps 477. A zero width gives an empty size.
    EXPECT_EQ(cv::Size(600, 238), picture_pane_size(600, 500, 23, 0));
    EXPECT_EQ(cv::Size(300, 477), picture_pane_size(600, 500, 23, 1));
    EXPECT_EQ(cv::Size(0, 0), picture_pane_size(0, 10, 23, 0));
}

TEST(AudioPictureTest, FullModeScrollsTheViewWithThePlayPosition) {
    const Range full{1000.0, 1100.0};
    const Range view{1000.0, 1010.0};
    const struct {
        double t;
        Range expected;
    } cases[] = {{3.0, {1000.0, 1010.0}}, {50.0, {1045.0, 1055.0}}, {98.0, {1090.0, 1100.0}}};
    for (const auto &c : cases) {
        const Range scrolled = scroll_view(view, full, c.t);
        EXPECT_DOUBLE_EQ(c.expected.min, scrolled.min) << c.t;
        EXPECT_DOUBLE_EQ(c.expected.max, scrolled.max) << c.t;
    }
    // A view as wide as the track never moves.
    const Range whole = scroll_view(full, full, 50.0);
    EXPECT_DOUBLE_EQ(1000.0, whole.min);
}

TEST(AudioPictureTest, CursorPositionsStayFiniteWithoutATrackOrAView) {
    // A zero pixel extent and a zero-width view both give 0 instead of a division by zero.
    EXPECT_EQ(0.0, cursor_data_time(10, 0, {0.0, 1.0}));
    EXPECT_EQ(0.0, view_fraction(0.5, {0.0, 1.0}, {2.0, 2.0}));
    // Pixel 25 of 100 over 10 to 14 is time 11, which maps back to 0.25.
    EXPECT_DOUBLE_EQ(0.25, view_fraction(cursor_data_time(25, 100, {10.0, 14.0}), {10.0, 14.0}, {10.0, 14.0}));
}

TEST(AudioPictureTest, TrackFramesOfViewTimesAreClampedToTheTrack) {
    const Range full{100.0, 108.0};
    // 102 is 2/8 of the way through 100 to 108, so 0.25 × 1000 = 250. Times outside the track
    // clamp to 0 or 1000, and a zero-length track gives 0.
    EXPECT_EQ(250u, track_frame_at(102.0, full, 1000));
    EXPECT_EQ(0u, track_frame_at(90.0, full, 1000));
    EXPECT_EQ(1000u, track_frame_at(200.0, full, 1000));
    EXPECT_EQ(0u, track_frame_at(101.0, {5.0, 5.0}, 1000));
}

TEST(AudioPictureTest, PlayTimeText) {
    // 3725.5 s is 1 h 2 min 5.5 s, and 48096 / 48000 is 1.002 s.
    EXPECT_EQ("1:02:05.500", format_play_time(static_cast<uint64_t>(3725.5 * 48000), 48000));
    EXPECT_EQ("0:00:01.002", format_play_time(48096, 48000));
    EXPECT_EQ("0:00:00.000", format_play_time(0, 48000));
}

TEST(AudioPictureTest, CursorLineLiesAtItsFractionOfTheTimeAxis) {
    const cv::Scalar red_bgra(0, 0, 255, 255);
    const struct {
        int direction;
        bool horizontal_line;
        int at;
    } cases[] = {{0, true, 25}, {2, true, 75}, {1, false, 50}, {3, false, 150}};
    for (const auto &c : cases) {
        cv::Mat image = cv::Mat::zeros(100, 200, CV_8UC4);
        draw_cursor(image, 0.25, c.direction, red_bgra, 1);
        const cv::Vec4b pixel = c.horizontal_line ? image.at<cv::Vec4b>(c.at, 100) : image.at<cv::Vec4b>(50, c.at);
        // The pane is red-green-blue-alpha: red comes first (anti-aliased, so not quite full).
        EXPECT_GT(pixel[0], 200) << c.direction;
        EXPECT_EQ(0, pixel[2]) << c.direction;
        const cv::Vec4b off =
            c.horizontal_line ? image.at<cv::Vec4b>(c.at + 5, 100) : image.at<cv::Vec4b>(50, c.at + 5);
        EXPECT_EQ(0, off[0]) << c.direction;
    }
}

} // namespace
} // namespace zelvane
