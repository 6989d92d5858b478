// Zoom out around the press point: the spans grow by the drag, the value under the press stays, and drags along a
// single line change nothing.
#include "zelvane/client/frontend/tools/zoom_out_tool.h"

#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/view/time_direction.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;
using zelvane_plugins::Range;

// The value at `pixel` of an axis `length` pixels long showing `r` in the given direction.
double value_at(double pixel, const Range &r, bool ascending, double length) {
    // Pixel 0 is r.min on an ascending axis and r.max on a descending one. For example, pixel 100
    // of 400 over [0, 300] gives 75 ascending and 225 descending.
    return ascending ? r.min + pixel / length * (r.max - r.min) : r.max - pixel / length * (r.max - r.min);
}

class ZoomOutToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_overlay_loggers();
        owned = std::make_unique<ZoomOutTool>();
    }
    std::unique_ptr<ZoomOutTool> owned;
    // Time spans 300, frequency 400 and power 50, as the doubled spans of 600, 800 and 100 checked
    // below show.
    PortalBounds view{0, 300, 1000, 1400, -10, 40};
};

TEST_F(ZoomOutToolTest, ADragOfTheImageSizeDoublesBothSpansAroundThePressPoint) {
    const cv::Point2f press(100, 60);
    // These directions cover vertical and horizontal layouts with time, frequency or both
    // descending.
    for (int direction : {0, 1, 2, 4, 6, 7}) {
        MouseState mouse;
        // The drag is 400 across and 300 down, the image size, so each span doubles whichever
        // screen axis it lies on.
        test::drag(mouse, press, press + cv::Point2f(400, 300), false);
        PortalBounds out(view);
        // out starts as a copy of view, so fields the tool leaves alone can be compared with the
        // original.
        owned->render_spec(&direction, &view, &mouse, nullptr, &out);
        EXPECT_DOUBLE_EQ(out.time.max - out.time.min, 600) << direction;
        EXPECT_DOUBLE_EQ(out.freq.max - out.freq.min, 800) << direction;
        // render_spec leaves power as it was.
        EXPECT_EQ(out.power.min, view.power.min);
        // A vertical layout puts time down the 300 rows and frequency across the 400 columns, and
        // a horizontal one swaps them.
        const bool vertical = is_vertical(direction);
        const double time_pixel = vertical ? press.y : press.x;
        const double freq_pixel = vertical ? press.x : press.y;
        const double time_length = vertical ? 300 : 400;
        const double freq_length = vertical ? 400 : 300;
        const bool time_up = is_time_ascending(direction);
        const bool freq_up = is_freq_ascending(direction);
        // The value under the press must be the same before and after, because the press point is
        // the zoom's fixed point.
        EXPECT_NEAR(value_at(time_pixel, out.time, time_up, time_length),
                    value_at(time_pixel, view.time, time_up, time_length), 1e-9)
            << direction;
        EXPECT_NEAR(value_at(freq_pixel, out.freq, freq_up, freq_length),
                    value_at(freq_pixel, view.freq, freq_up, freq_length), 1e-9)
            << direction;
    }
}

TEST_F(ZoomOutToolTest, ThePressFactorsAndTheLandingCornerOfTheOldView) {
    MouseState mouse;
    test::drag(mouse, {100, 60}, {-100, 360}, false); // 200 left and 300 down: either way counts
    // The expected factors read as 400 / (400 + 200) and 300 / (300 + 300). The expected x and y
    // are the press coordinates times one minus each factor: 100 / 3 and 30.
    const zoom_delta d = owned->zoom_delta(mouse);
    EXPECT_DOUBLE_EQ(d.width, 400.0 / 600.0);
    EXPECT_DOUBLE_EQ(d.height, 0.5);
    EXPECT_DOUBLE_EQ(d.x, (1 - 400.0 / 600.0) * 100);
    EXPECT_DOUBLE_EQ(d.y, 30);
}

TEST_F(ZoomOutToolTest, OnThePsdPowerGrowsAroundThePressToo) {
    const int direction = 0;
    MouseState mouse;
    test::drag(mouse, {100, 60}, {500, 360}, true);
    PortalBounds out(view);
    owned->render_psd(&direction, &view, &mouse, nullptr, &out);
    // Power doubles from 50 to 100, while the value at row 60 of a descending 300-row power axis
    // stays put. Time is left untouched.
    EXPECT_DOUBLE_EQ(out.power.max - out.power.min, 100);
    EXPECT_NEAR(value_at(60, out.power, false, 300), value_at(60, view.power, false, 300), 1e-9);
    EXPECT_DOUBLE_EQ(out.time.min, view.time.min);
    EXPECT_DOUBLE_EQ(out.freq.max - out.freq.min, 800);
}

TEST_F(ZoomOutToolTest, DragsAlongOneLineOrWithoutTheButtonChangeNothing) {
    const int direction = 0;
    struct Case {
        cv::Point2f to;
        bool down;
    };
    // The cases are a purely horizontal drag, a purely vertical one, and a drag along both axes
    // that ends with the button released.
    const Case cases[] = {{{300, 60}, true}, {{100, 200}, true}, {{300, 200}, false}};
    for (const Case &c : cases) {
        MouseState mouse;
        test::drag(mouse, {100, 60}, c.to, false);
        if (!c.down) {
            mouse.release(c.to);
        }
        PortalBounds out(view);
        owned->render_spec(&direction, &view, &mouse, nullptr, &out);
        // Both renders write into the same out, so neither one may change any field.
        owned->render_psd(&direction, &view, &mouse, nullptr, &out);
        EXPECT_TRUE(out.identical(view)) << c.to;
    }
}

} // namespace
} // namespace zelvane
