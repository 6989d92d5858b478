// Display-area rendering: warp geometry for every time direction, dilation kernels, colour clipping and
// transparency, power profiles and the staging of the work by the two dirty flags.
#include "zelvane/client/frontend/view/display_area_rendering.h"

#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/colors.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

namespace zelvane {
namespace {

// 256 x 1 table that colours grey level i as (i, 255 - i, 7), so the scaled value can be read back.
cv::Mat probe_lut() {
    cv::Mat lut(256, 1, CV_8UC3);
    for (int i = 0; i < 256; ++i) {
        lut.at<cv::Vec3b>(i, 0) = cv::Vec3b(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7);
    }
    return lut;
}

TEST(CalcWarpTest, KernelSpansTheMosaicPixelsOfOneDisplayPixelUpToTen) {
    struct Case {
        cv::Size content;
        cv::Size display;
        int time_direction;
        cv::Size kernel; // columns (frequency) x rows (time)
    };
    const Case cases[] = {
        {{512, 512}, {256, 256}, 0, {2, 2}},   {{512, 512}, {1024, 1024}, 0, {1, 1}},
        {{512, 512}, {300, 300}, 0, {2, 2}},   {{10240, 10240}, {256, 256}, 0, {10, 10}},
        {{512, 2048}, {256, 256}, 0, {2, 8}},  {{512, 2048}, {256, 128}, 1, {4, 8}},
        {{2048, 512}, {128, 256}, 0, {10, 2}}, {{2048, 512}, {128, 256}, 7, {8, 4}},
    };
    for (const auto &c : cases) {
        cv::Mat kernel;
        cv::Mat matrix;
        calc_warp({0, 100}, {1e9, 1.001e9}, c.content, {0, 100}, {1e9, 1.001e9}, c.display, c.time_direction, kernel,
                  matrix);
        EXPECT_EQ(c.kernel, kernel.size()) << c.content << " on " << c.display << " direction " << c.time_direction;
        EXPECT_EQ(kernel.total(), static_cast<size_t>(cv::countNonZero(kernel)));
        EXPECT_EQ(cv::Size(3, 2), matrix.size());
        EXPECT_EQ(CV_64F, matrix.type());
    }
}

TEST(CalcWarpTest, ZoomedInOrEmptyViewsNeedNoDilation) {
    cv::Mat kernel;
    cv::Mat matrix;
    // A tenth of the slice on the display: one mosaic pixel covers several display pixels.
    calc_warp({0, 100}, {0, 1000}, {100, 100}, {40, 50}, {200, 300}, {100, 100}, 0, kernel, matrix);
    EXPECT_EQ(cv::Size(1, 1), kernel.size());
    calc_warp({0, 100}, {0, 1000}, {100, 100}, {40, 40}, {200, 200}, {100, 100}, 0, kernel, matrix);
    EXPECT_EQ(cv::Size(1, 1), kernel.size());
}

// A mosaic whose pixel at (time row r, frequency column c) holds r * 1000 + c, over a slice of 100 s x 100 Hz (one
// pixel a second and a hertz), warped for one direction. The default bounds lie a little inside the slice, so that
// no display pixel samples beyond the mosaic's last pixel.
cv::Mat warped_probe(int time_direction, cv::Size display, SpanD time = {1, 99}, SpanD freq = {1, 99}) {
    cv::Mat content(100, 100, CV_32FC1);
    for (int r = 0; r < 100; ++r) {
        for (int c = 0; c < 100; ++c) {
            content.at<float>(r, c) = static_cast<float>(r * 1000 + c);
        }
    }
    cv::Mat kernel;
    cv::Mat matrix;
    calc_warp({0, 100}, {0, 100}, content.size(), time, freq, display, time_direction, kernel, matrix);
    cv::Mat out;
    cv::warpAffine(content, out, matrix, display, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    return out;
}

// Views at one display pixel per mosaic pixel, zoomed in and zoomed out, with bounds on and between pixel edges.
struct WarpCase {
    SpanD time, freq;
    cv::Size display; // for a vertical view (time down the rows); a horizontal one swaps it
};
// No display pixel's centre lies on a mosaic pixel's edge, where the nearest pixel would be a matter of rounding.
const WarpCase WARP_CASES[] = {
    {{10, 50}, {20, 80}, {60, 40}},         // one to one
    {{10, 30}, {20, 36}, {32, 40}},         // two display pixels per mosaic pixel
    {{10.3, 17.9}, {20.6, 31.1}, {31, 23}}, // zoomed in, bounds between pixel edges
    {{0, 100}, {0, 100}, {40, 40}},         // zoomed out over the whole slice
};

// Display pixel d of an axis of n pixels showing [lo, hi] of a one-pixel-per-unit mosaic: the mosaic pixel under its
// centre, counted from lo when the axis ascends and from hi when it descends.
int mosaic_pixel(SpanD span, int n, int d, bool ascending) {
    const double offset = (d + 0.5) * (span.second - span.first) / n;
    return static_cast<int>(std::floor(ascending ? span.first + offset : span.second - offset));
}

// Calls `check` with every case in every time direction and the display size of that direction (a horizontal view
// is the vertical one turned: time across instead of down).
void for_every_view(const std::function<void(const WarpCase &, int, cv::Size)> &check) {
    for (const WarpCase &c : WARP_CASES) {
        for (int direction = 0; direction < 8; ++direction) {
            SCOPED_TRACE(testing::Message() << "direction " << direction << " display " << c.display);
            check(c, direction, is_vertical(direction) ? c.display : cv::Size(c.display.height, c.display.width));
        }
    }
}

// Every display pixel shows the mosaic pixel under its centre, in every direction and at every zoom: the bounds'
// edges are the display's outer edges, where the axes, tag boxes and drag bounds put them.
TEST(CalcWarpTest, EveryDisplayPixelShowsTheMosaicPixelUnderItsCentre) {
    for_every_view([](const WarpCase &c, int direction, cv::Size display) {
        const bool vertical = is_vertical(direction);
        const cv::Mat out = warped_probe(direction, display, c.time, c.freq);
        const int time_pixels = vertical ? display.height : display.width;
        const int freq_pixels = vertical ? display.width : display.height;
        int wrong = 0;
        for (int row = 0; row < display.height; ++row) {
            for (int col = 0; col < display.width; ++col) {
                const int t = vertical ? row : col;
                const int f = vertical ? col : row;
                const int want = mosaic_pixel(c.time, time_pixels, t, is_time_ascending(direction)) * 1000 +
                                 mosaic_pixel(c.freq, freq_pixels, f, is_freq_ascending(direction));
                wrong += static_cast<int>(out.at<float>(row, col)) != want;
            }
        }
        EXPECT_EQ(0, wrong);
    });
}

// A view whose time or frequency descends is exactly its ascending view mirrored along that axis.
TEST(CalcWarpTest, ADescendingViewIsItsAscendingViewMirrored) {
    for_every_view([](const WarpCase &c, int direction, cv::Size display) {
        const bool vertical = is_vertical(direction);
        cv::Mat mirrored = warped_probe(direction & 1, display, c.time, c.freq);
        // Rows are time when the view is vertical, frequency otherwise.
        if (vertical ? !is_time_ascending(direction) : !is_freq_ascending(direction)) {
            cv::flip(mirrored, mirrored, 0);
        }
        if (vertical ? !is_freq_ascending(direction) : !is_time_ascending(direction)) {
            cv::flip(mirrored, mirrored, 1);
        }
        EXPECT_EQ(0, cv::countNonZero(warped_probe(direction, display, c.time, c.freq) != mirrored));
    });
}

TEST(CalcWarpTest, EveryTimeDirectionPutsTimeAndFrequencyOnTheirAxesTheirWay) {
    const cv::Size display(50, 40);
    for (int direction = 0; direction < 8; ++direction) {
        SCOPED_TRACE(direction);
        const cv::Mat out = warped_probe(direction, display);
        auto time_of = [&](int row, int col) { return static_cast<int>(out.at<float>(row, col)) / 1000; };
        auto freq_of = [&](int row, int col) { return static_cast<int>(out.at<float>(row, col)) % 1000; };
        auto near = [](int index, bool at_min) {
            return at_min ? index >= 1 && index <= 3 : index >= 96 && index <= 99;
        };
        const bool time_min_first = is_time_ascending(direction);
        const bool freq_min_first = is_freq_ascending(direction);
        // Top-left corner: the first end of each axis.
        EXPECT_TRUE(near(time_of(0, 0), time_min_first)) << time_of(0, 0);
        EXPECT_TRUE(near(freq_of(0, 0), freq_min_first)) << freq_of(0, 0);
        const int right = display.width - 1;
        const int bottom = display.height - 1;
        if (is_vertical(direction)) {
            // Time runs down the rows, frequency across the columns.
            EXPECT_TRUE(near(time_of(bottom, 0), !time_min_first)) << time_of(bottom, 0);
            EXPECT_TRUE(near(freq_of(bottom, 0), freq_min_first));
            EXPECT_TRUE(near(freq_of(0, right), !freq_min_first)) << freq_of(0, right);
            EXPECT_TRUE(near(time_of(0, right), time_min_first));
        } else {
            EXPECT_TRUE(near(time_of(0, right), !time_min_first)) << time_of(0, right);
            EXPECT_TRUE(near(freq_of(0, right), freq_min_first));
            EXPECT_TRUE(near(freq_of(bottom, 0), !freq_min_first)) << freq_of(bottom, 0);
            EXPECT_TRUE(near(time_of(bottom, 0), time_min_first));
        }
    }
}

class RenderTest : public ::testing::Test {
protected:
    // A 4 x 3 area (time down, frequency across), power range [0, 10], colour bar 4 x 11.
    std::shared_ptr<DisplayArea> make_area(int time_direction = 0) {
        auto area = std::make_shared<DisplayArea>(cv::Size(4, 3), cv::Size(4, 11));
        area->time_direction = time_direction;
        area->resize({4, 3});
        area->make_colorbar({4, 11});
        const float values[3][4] = {{-3, 0, 5, 12}, {1, 2, 3, 4}, {10, 9, 8, 7}};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                area->spectrum.at<float>(r, c) = values[r][c];
            }
        }
        area->mask.setTo(255);
        area->mask.at<uint8_t>(1, 1) = 0;
        area->bounds = zelvane_plugins::PortalBounds(0, 100, 0, 1000, 0, 10);
        area->content_dirty = true;
        area->color_dirty = true;
        return area;
    }
    PlaneRenderCache cache;
};

TEST_F(RenderTest, ValuesAreClippedToThePowerRangeAndMaskedPixelsAreTransparent) {
    auto area = make_area();
    render_display_area(area, probe_lut(), cache, 0, 0.0);
    ASSERT_EQ(CV_8UC4, cache.spec_image.type());
    ASSERT_EQ(cv::Size(4, 3), cache.spec_image.size());
    struct Case {
        int row, col, level, alpha;
    };
    const Case cases[] = {
        {0, 0, 0, 255},   // -3 dB: below the range
        {0, 1, 0, 255},   // the bottom of the range
        {0, 2, 128, 255}, // 5 dB: 127.5 rounds to even
        {0, 3, 255, 255}, // 12 dB: above the range
        {2, 1, 230, 255}, // 9 dB: 229.5
        {1, 1, 51, 0},    // no data, whatever its value
    };
    for (const auto &c : cases) {
        const auto pixel = cache.spec_image.at<cv::Vec4b>(c.row, c.col);
        EXPECT_EQ(c.level, pixel[0]) << c.row << "," << c.col;
        EXPECT_EQ(255 - c.level, pixel[1]);
        EXPECT_EQ(7, pixel[2]);
        EXPECT_EQ(c.alpha, pixel[3]) << c.row << "," << c.col;
    }
    EXPECT_FLOAT_EQ(0.0f, cache.clipped.at<float>(0, 0));
    EXPECT_FLOAT_EQ(10.0f, cache.clipped.at<float>(0, 3));
    EXPECT_EQ(255.0f, cache.below_min.at<float>(0, 1));
    EXPECT_EQ(0.0f, cache.below_min.at<float>(1, 0));
    EXPECT_FALSE(area->content_dirty);
    EXPECT_FALSE(area->color_dirty);
}

TEST_F(RenderTest, RealColourMapsColourByTheirTable) {
    auto area = make_area();
    const cv::Mat lut = colormap_lut(2); // JET
    render_display_area(area, lut, cache, 0, 0.0);
    const auto top = cache.spec_image.at<cv::Vec4b>(0, 3);
    const auto table = lut.at<cv::Vec3b>(255, 0);
    EXPECT_EQ(table, cv::Vec3b(top[0], top[1], top[2]));
}

TEST_F(RenderTest, ProfilesTakeMinimumAndMaximumOverTimeOrOneTimeLine) {
    struct Case {
        int time_direction;
        int mode;
        double fraction;
        std::vector<float> low, high;
    };
    // Clipped rows (time): {0, 0, 5, 10}, {1, 2, 3, 4}, {10, 9, 8, 7}.
    const Case cases[] = {
        {0, 0, 0.0, {0, 0, 3, 4}, {10, 9, 8, 10}},
        {0, 1, 0.7, {0, 0, 3, 4}, {0, 0, 5, 10}},  // the line at time.min
        {0, 2, 1.0, {0, 0, 3, 4}, {10, 9, 8, 7}},  // the time.max edge
        {0, 2, -0.5, {0, 0, 3, 4}, {0, 0, 5, 10}}, // the time.min edge
        {0, 2, 0.5, {0, 0, 3, 4}, {1, 2, 3, 4}},
        {2, 2, 1.0, {0, 0, 3, 4}, {0, 0, 5, 10}}, // time descends: time.max is the first row
        {2, 1, 0.0, {0, 0, 3, 4}, {10, 9, 8, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "direction " << c.time_direction << " mode " << c.mode << " fraction " << c.fraction);
        auto area = make_area(c.time_direction);
        render_display_area(area, probe_lut(), cache, c.mode, c.fraction);
        ASSERT_EQ(1, cache.psd_low.rows);
        ASSERT_EQ(1, cache.psd_high.rows);
        EXPECT_EQ(c.low, std::vector<float>(cache.psd_low.begin<float>(), cache.psd_low.end<float>()));
        EXPECT_EQ(c.high, std::vector<float>(cache.psd_high.begin<float>(), cache.psd_high.end<float>()));
    }
}

TEST_F(RenderTest, WhenTimeRunsAcrossTheProfilesAreStillOneRowPerFrequencyPixel) {
    auto area = make_area(1); // time along columns: the three rows are frequencies
    render_display_area(area, probe_lut(), cache, 0, 0.0);
    EXPECT_EQ(std::vector<float>({0, 1, 7}),
              std::vector<float>(cache.psd_low.begin<float>(), cache.psd_low.end<float>()));
    EXPECT_EQ(std::vector<float>({10, 4, 10}),
              std::vector<float>(cache.psd_high.begin<float>(), cache.psd_high.end<float>()));
}

TEST(DrawPsdTest, TheBandBetweenTheProfilesIsFilledWithTheColourBar) {
    PlaneRenderCache cache;
    cache.bounds = zelvane_plugins::PortalBounds(0, 1, 0, 1, 0, 10);
    cache.time_direction = 0;
    cache.psd_low = cv::Mat(1, 10, CV_32FC1, cv::Scalar(2));
    cache.psd_high = cv::Mat(1, 10, CV_32FC1, cv::Scalar(6));
    DisplayArea area({1, 1}, {1, 1});
    area.make_colorbar({10, 11}); // power runs up 11 rows: g = 10
    draw_psd(area.colorbar, cache);
    for (int row = 0; row < 11; ++row) {
        const bool inside = row >= 4 && row <= 8; // g - 6 .. g - 2
        for (int col = 0; col < 10; ++col) {
            ASSERT_EQ(inside ? 1 : 0, cache.psd_band_mask.at<uint8_t>(row, col)) << row << "," << col;
            ASSERT_EQ(inside ? area.colorbar.at<uint8_t>(row, col) : 0, cache.psd_fill.at<uint8_t>(row, col));
        }
    }
}

TEST(DrawPsdTest, WhenTimeRunsAcrossPowerRunsToTheRight) {
    PlaneRenderCache cache;
    cache.bounds = zelvane_plugins::PortalBounds(0, 1, 0, 1, 0, 10);
    cache.time_direction = 1;
    cache.psd_low = cv::Mat(1, 10, CV_32FC1, cv::Scalar(2));
    cache.psd_high = cv::Mat(1, 10, CV_32FC1, cv::Scalar(6));
    DisplayArea area({1, 1}, {1, 1});
    area.time_direction = 1;
    area.make_colorbar({11, 10}); // power runs right over 11 columns: g = 10
    draw_psd(area.colorbar, cache);
    for (int row = 0; row < 10; ++row) {
        for (int col = 0; col < 11; ++col) {
            const bool inside = col >= 2 && col <= 6;
            ASSERT_EQ(inside ? 1 : 0, cache.psd_band_mask.at<uint8_t>(row, col)) << row << "," << col;
        }
    }
    EXPECT_EQ(area.colorbar.at<uint8_t>(3, 4), cache.psd_fill.at<uint8_t>(3, 4));
}

TEST_F(RenderTest, AColourMapChangeAloneRecoloursWithoutRedoingTheClipOrProfile) {
    auto area = make_area();
    render_display_area(area, probe_lut(), cache, 0, 0.0);
    const cv::Mat clipped = cache.clipped.clone();
    const cv::Mat fill = cache.psd_fill.clone();
    const cv::Mat high = cache.psd_high.clone();
    // New data that nobody flagged: only the colour is to be redone.
    area->spectrum.setTo(3.0f);
    area->color_dirty = true;
    cv::Mat inverted = probe_lut();
    cv::bitwise_not(inverted, inverted);
    render_display_area(area, inverted, cache, 0, 0.0);
    EXPECT_EQ(0, cv::norm(clipped, cache.clipped, cv::NORM_INF));
    EXPECT_EQ(0, cv::norm(fill, cache.psd_fill, cv::NORM_INF));
    EXPECT_EQ(0, cv::norm(high, cache.psd_high, cv::NORM_INF));
    EXPECT_EQ(255 - 255, cache.spec_image.at<cv::Vec4b>(0, 3)[0]); // 12 dB, through the inverted table
    EXPECT_EQ(255, cache.psd_image.at<cv::Vec4b>(0, 0)[3]);
    // Without either flag nothing but the alpha merge runs: the image still shows the old data.
    area->spectrum.setTo(-50.0f);
    area->mask.setTo(0);
    render_display_area(area, probe_lut(), cache, 0, 0.0);
    EXPECT_EQ(0, cache.spec_image.at<cv::Vec4b>(0, 3)[0]);
    EXPECT_EQ(0, cache.spec_image.at<cv::Vec4b>(0, 3)[3]);
}

} // namespace
} // namespace zelvane
