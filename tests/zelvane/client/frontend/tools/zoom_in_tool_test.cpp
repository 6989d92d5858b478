// Rectangle zoom: the bounds under a dragged box for each time direction and pane, nothing for boxes without area,
// the box drawn while held, and its colours from the colour map.
#include "zelvane/client/frontend/tools/zoom_in_tool.h"

#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/common/base/colors.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

class ZoomInToolTest : public test::ConfigFixture {
protected:
    // reload_config takes its colour map from the shared configuration, so a later Config::update
    // only takes effect after another reload.
    void SetUp() override {
        ConfigFixture::SetUp();
        tool = std::make_unique<ZoomInTool>();
        tool->reload_config("unused.yaml");
    }
    std::unique_ptr<ZoomInTool> tool;
    PortalBounds view{0, 300, 0, 400, -10, 40};
    cv::Mat canvas{300, 400, CV_8UC4, cv::Scalar::all(0)};
};

TEST_F(ZoomInToolTest, AReleasedBoxBecomesTheBoundsUnderItOnTheSpectrogram) {
    struct Case {
        int time_direction;
        PortalBounds expected;
    };
    // The box covers rows 30..150 and columns 100..300. Direction 2 reverses time: 300 - 150 = 150
    // to 300 - 30 = 270. Direction 1 maps columns 100..300 of 400 onto 300 time units, giving
    // 75..225, and rows 30..150 of 300 onto 400 frequency units, giving 40..200. Direction 5 also
    // reverses frequency: 400 - 200 = 200 to 400 - 40 = 360.
    const Case cases[] = {
        {0, {30, 150, 100, 300, -10, 40}}, // time down, frequency across, both ascending
        {4, {30, 150, 100, 300, -10, 40}}, // frequency descending: 400 - 100 = 300 .. 400 - 300 = 100
        {2, {150, 270, 100, 300, -10, 40}},
        {1, {75, 225, 40, 200, -10, 40}}, // time across 400 px, frequency down 300 px
        {5, {75, 225, 200, 360, -10, 40}},
    };
    for (const Case &c : cases) {
        MouseState mouse;
        test::drag(mouse, {100, 30}, {300, 150}, true);
        PortalBounds out(view);
        tool->render_spec(&c.time_direction, &view, &mouse, &canvas, &out);
        EXPECT_TRUE(test::bounds_near(out, c.expected)) << c.time_direction;
    }
}

TEST_F(ZoomInToolTest, OnThePsdTheLargestPowerIsAtTheTopOrTheSmallestAtTheLeft) {
    struct Case {
        int time_direction;
        PortalBounds expected;
    };
    // Rows 30 and 150 of 300 give power 40 - 50 × 30/300 = 35 and 40 - 50 × 150/300 = 15. Columns
    // 100 and 300 of 400 give -10 + 50 × 100/400 = 2.5 and -10 + 50 × 300/400 = 27.5. Time is left
    // at 0..300.
    const Case cases[] = {
        {0, {0, 300, 100, 300, 15, 35}},   // power 40 at row 0 down to -10 at row 300
        {1, {0, 300, 40, 200, 2.5, 27.5}}, // power -10 at column 0 up to 40 at column 400
    };
    for (const Case &c : cases) {
        MouseState mouse;
        test::drag(mouse, {300, 150}, {100, 30}, true); // dragged up and left: the same box
        PortalBounds out(view);
        tool->render_psd(&c.time_direction, &view, &mouse, &canvas, &out);
        EXPECT_TRUE(test::bounds_near(out, c.expected)) << c.time_direction;
    }
}

TEST_F(ZoomInToolTest, BoxesWithoutAreaAndHeldButtonsLeaveTheBounds) {
    const int direction = 0;
    struct Case {
        cv::Point2f to;
        bool released;
    };
    // A click without movement, a box with no height, a box with no width, and a box still held
    // leave the bounds unchanged on both panes.
    const Case cases[] = {{{100, 30}, true}, {{300, 30}, true}, {{100, 150}, true}, {{300, 150}, false}};
    for (const Case &c : cases) {
        MouseState mouse;
        test::drag(mouse, {100, 30}, c.to, c.released);
        PortalBounds out(view);
        tool->render_spec(&direction, &view, &mouse, &canvas, &out);
        tool->render_psd(&direction, &view, &mouse, &canvas, &out);
        EXPECT_TRUE(out.identical(view)) << c.to;
    }
    PortalBounds out(view);
    tool->render_spec(&direction, &view, nullptr, &canvas, &out);
    EXPECT_TRUE(out.identical(view));
}

// The held box's left edge at row 90, column 100 should be within 40 per channel of the colour
// map's last entry with full alpha. Column 98 is also opaque, and the middle of the box stays
// fully clear.
TEST_F(ZoomInToolTest, TheHeldBoxIsDrawnInTheEndColoursOfTheColourMap) {
    const int direction = 0;
    MouseState mouse;
    test::drag(mouse, {100, 30}, {300, 150}, false);
    PortalBounds out(view);
    tool->render_spec(&direction, &view, &mouse, &canvas, &out);
    const cv::Mat lut = colormap_lut(21); // the configured default
    const cv::Vec3b inner = lut.at<cv::Vec3b>(255, 0);
    const cv::Vec4b edge = canvas.at<cv::Vec4b>(90, 100);
    EXPECT_LE(cv::norm(cv::Vec4d(edge) - cv::Vec4d(inner[0], inner[1], inner[2], 255), cv::NORM_INF), 40)
        << "left edge in the inner colour (anti-aliased): " << edge;
    EXPECT_EQ(canvas.at<cv::Vec4b>(90, 98)[3], 255) << "the outline is 4 px wide";
    EXPECT_EQ(canvas.at<cv::Vec4b>(90, 200), cv::Vec4b(0, 0, 0, 0)) << "the inside of the box stays clear";
}

TEST_F(ZoomInToolTest, AColourMapOutsideTheTableFallsBackToCividisWithAWarning) {
    const cv::Mat cividis = colormap_lut(17);
    // Both 25, above the range, and -1, below it, give one warning and use the first and last
    // entries of colour map 17 as the outline and inner colours.
    for (int colormap : {25, -1}) {
        test::LogCapture log({"ZoomInTool"});
        Config::update([&](ConfigStruct &config) { config.client_portal_colormap = colormap; });
        tool->reload_config("unused.yaml");
        EXPECT_EQ(log.count("warning", "Invalid colormap: " + std::to_string(colormap) +
                                           ". Must be between 0 and 21. Using 17=CIVIDIS"),
                  1);
        const cv::Vec3b first = cividis.at<cv::Vec3b>(0, 0);
        const cv::Vec3b last = cividis.at<cv::Vec3b>(255, 0);
        EXPECT_EQ(tool->outline_color, cv::Scalar(first[0], first[1], first[2], 255));
        EXPECT_EQ(tool->inner_color, cv::Scalar(last[0], last[1], last[2], 255));
    }
}

} // namespace
} // namespace zelvane
