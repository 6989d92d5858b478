// The mouse as a view image sees it: positions in the image, drag boxes, hits on the image edges.
#include "zelvane_plugins/mouse_state.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace zelvane {
namespace {

// A fresh MouseState reports a zero down position, owner 0, and is neither down nor released.
TEST(MouseStateTest, StartsAtZeroWithoutOwner) {
    MouseState mouse;
    EXPECT_EQ(cv::Point2f(0, 0), mouse.get_down_pos());
    EXPECT_EQ(0u, mouse.get_owner());
    EXPECT_FALSE(mouse.is_down());
    EXPECT_FALSE(mouse.is_released());
}

// The drag box is expected in image coordinates: both corners have image_min subtracted, the box
// starts at the smaller corner, and width and height are absolute. For example, down (60,70) and
// drag (40,30) with min (10,10) give origin (30,20) and size 20x40. Halves round to even:
// 12.5-10=2.5 becomes 2, and 13.5-10=3.5 becomes 4.
TEST(MouseStateTest, DragRectIsPositiveWhicheverWayAndRoundsHalvesToEven) {
    struct Case {
        cv::Point2f down, drag;
        cv::Rect expected;
    };
    const Case cases[] = {
        // Dragged up and to the left: the box starts at the drag position.
        {{60, 70}, {40, 30}, {30, 20, 20, 40}},
        {{10, 10}, {12.5f, 13.5f}, {0, 0, 2, 4}},
        {{12.5f, 10}, {10, 10}, {0, 0, 2, 0}},
        {{20, 20}, {20, 20}, {10, 10, 0, 0}},
    };
    // Each case uses a new MouseState so that no press or drag carries over from the previous one.
    for (const auto &c : cases) {
        MouseState mouse;
        mouse.set_image_min({10, 10});
        mouse.press(c.down);
        mouse.set_drag_pos(c.drag);
        EXPECT_EQ(c.expected, mouse.get_drag_rect()) << c.down << " -> " << c.drag;
    }
}

// In-image positions subtract image_min: (130,90)-(100,50)=(30,40). Drag size is signed drag minus
// down: (105-110, 80-60) = (-5,20).
TEST(MouseStateTest, PositionsInTheImageAndDragSize) {
    MouseState mouse;
    mouse.set_image_min({100, 50});
    mouse.set_mouse_pos({130, 90});
    mouse.press({110, 60});
    mouse.set_drag_pos({105, 80});
    EXPECT_EQ(cv::Point2f(30, 40), mouse.get_mouse_pos_in_image());
    EXPECT_EQ(cv::Point2f(10, 10), mouse.get_down_pos_in_image());
    EXPECT_EQ(cv::Size2f(-5, 20), mouse.get_drag_size());
    EXPECT_TRUE(mouse.is_down());
    // Release clears is_down and stores the given point in up_pos as passed, without an image
    // offset.
    mouse.release({1, 2});
    EXPECT_FALSE(mouse.is_down());
    EXPECT_EQ(cv::Point2f(1, 2), mouse.up_pos);
}

// The image spans [10,110] by [20,70], and both ends count as over it. A point 0.01 past the right
// edge, 0.5 below the bottom edge, or just left of or above the image is outside.
TEST(MouseStateTest, BothEdgesOfTheImageAreOverIt) {
    MouseState mouse;
    mouse.set_image_min({10, 20});
    mouse.set_image_size({100, 50});
    struct Case {
        cv::Point2f p;
        bool over;
    };
    const Case cases[] = {{{10, 20}, true},     {{110, 70}, true},    {{110.01f, 70}, false},
                          {{9.99f, 30}, false}, {{50, 70.5f}, false}, {{50, 19}, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.over, mouse.is_over_image(c.p)) << c.p;
    }
}

} // namespace
} // namespace zelvane
