// Panning: each axis moves by the drag's share of the image, against the drag when it ascends, with it otherwise.
#include "zelvane/client/frontend/tools/pan_tool.h"

#include "zelvane/client/frontend/overlay_fixtures.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

class PanToolTest : public test::ConfigFixture {
protected:
    // The view's first range is 300 units and its second is 400 units wide, starting at 1000; the
    // power range runs from -10 to 40, 50 units.
    PortalBounds view{0, 300, 1000, 1400, -10, 40};
};

TEST_F(PanToolTest, EachAxisFollowsTheDragByItsShareOfTheImage) {
    struct Case {
        const char *name;
        int direction;
        bool psd;
        cv::Point2f to; // pressed at (100, 100)
        PortalBounds expected;
    };
    // A 100 px drag right is a quarter of the 400-unit frequency range, 100 units. With frequency
    // ascending the view moves against the drag, 1000 to 900; with descending (direction 4) it
    // moves with it, to 1100. Down 100 px is a third of the 300-unit time range. With direction 1,
    // right moves time by a quarter of 300, 75. On the PSD, a quarter of the 50-unit power range
    // is 12.5.
    const Case cases[] = {
        {"a quarter right, frequency ascending", 0, false, {200, 100}, {0, 300, 900, 1300, -10, 40}},
        {"a quarter right, frequency descending", 4, false, {200, 100}, {0, 300, 1100, 1500, -10, 40}},
        {"a third down, time ascending", 0, false, {100, 200}, {-100, 200, 1000, 1400, -10, 40}},
        {"a third down, time descending", 2, false, {100, 200}, {100, 400, 1000, 1400, -10, 40}},
        {"horizontal layout: a quarter right moves time", 1, false, {200, 100}, {-75, 225, 1000, 1400, -10, 40}},
        {"PSD: down raises power", 0, true, {100, 175}, {0, 300, 1000, 1400, 2.5, 52.5}},
        {"PSD horizontal: right lowers power", 1, true, {200, 100}, {0, 300, 1000, 1400, -22.5, 27.5}},
    };
    PanTool tool;
    for (const Case &c : cases) {
        MouseState mouse;
        test::drag(mouse, {100, 100}, c.to, false);
        PortalBounds out(view);
        if (c.psd) {
            tool.render_psd(&c.direction, &view, &mouse, nullptr, &out);
        } else {
            tool.render_spec(&c.direction, &view, &mouse, nullptr, &out);
        }
        EXPECT_TRUE(test::bounds_near(out, c.expected)) << c.name;
    }
}

// A release from an earlier frame is not a press, and a null mouse is ignored, so neither call
// moves the bounds.
TEST_F(PanToolTest, WithoutAPressOrAMouseNothingMoves) {
    PanTool tool;
    const int direction = 0;
    MouseState mouse;
    test::drag(mouse, {100, 100}, {200, 200}, false);
    mouse.release({200, 200}); // released in an earlier frame
    PortalBounds out(view);
    tool.render_spec(&direction, &view, &mouse, nullptr, &out);
    tool.render_spec(&direction, &view, nullptr, nullptr, &out);
    EXPECT_TRUE(out.identical(view));
}

} // namespace
} // namespace zelvane
