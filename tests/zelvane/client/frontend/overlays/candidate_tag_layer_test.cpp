// The candidate tag layer: boxes of queued candidates, deselection out of view, the edit handles and the drags that
// move them (never inverting the bounds), and its settings files and popup.
#include "zelvane/client/frontend/overlays/candidate_tag_layer.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/tag_fixtures.h"
#include "zelvane/client/frontend/tags/candidate_tag_queue.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;
using Handle = CandidateTagLayer::Handle;

// The queue reaches the layer through set_extra_field by name, and settings come from the fixture
// directory. The colour file name is the same one the single-candidate layer reads.
class CandidateTagLayerTest : public test::TagConfigFixture {
protected:
    void SetUp() override {
        TagConfigFixture::SetUp();
        layer = std::make_unique<CandidateTagLayer>();
        layer->set_extra_field("collect_id", nullptr); // not its field: ignored
        layer->set_extra_field("candidate_tag_queue", &queue);
        layer->reload_config(settings.string());
    }
    void draw(MouseState *mouse = nullptr, int direction = 0) {
        // A fresh zeroed canvas for each call means a frame shows only what that render drew.
        canvas = cv::Mat(400, 400, CV_8UC4, cv::Scalar::all(0));
        layer->render_spec(&direction, &view, mouse, &canvas, nullptr);
    }
    // Pressed at `from` and dragged to `to` (image pixels), released in this frame or not.
    void drag_box(cv::Point2f from, cv::Point2f to, bool released) {
        MouseState mouse;
        // The drag is prepared on an image of 400 by 400 pixels, matching the canvas, so image
        // pixels equal canvas pixels.
        test::drag(mouse, from, to, released, {400, 400});
        draw(&mouse);
    }
    CandidateTagQueue queue;
    std::filesystem::path settings = dir / "com.zelvane.candidate_tags.yaml";
    std::filesystem::path colour_file = dir / "com.zelvane.tag_bbox.yaml";
    std::unique_ptr<CandidateTagLayer> layer;
    PortalBounds view{0, 400, 0, 400, -10, 40}; // one pixel per second and per hertz on a 400 x 400 canvas
    cv::Mat canvas;
};

// Frequency runs along x and time along y. The first candidate's box is x 100..200, y 100..200,
// and its left edge crosses (100, 150).
TEST_F(CandidateTagLayerTest, CandidatesInViewAreDrawnInTheirLabelColourThickerWhenSelected) {
    queue.push(test::make_test_candidate({100, 200, 100, 200, 0, 0}, 1, false));
    queue.push(test::make_test_candidate({100, 200, 250, 350, 0, 0}, 3, true));
    // Frequency 50 to 50.4 is less than one pixel, so this candidate collapses to the vertical
    // line at x 50 for y 300..350.
    queue.push(test::make_test_candidate({300, 350, 50, 50.4, 0, 0}, 4, false)); // less than a pixel wide
    draw();
    const TagLabelColors colours = layer->colors();
    EXPECT_TRUE(test::close_to(test::pixel(canvas, 100, 150), colours.drawing_color(1)));
    // The strip x 95..99 lies just left of the unselected box's edge and stays empty, so that edge
    // is one pixel wide.
    EXPECT_EQ(test::drawn_in(canvas, {95, 120, 4, 60}), 0) << "one pixel wide";
    EXPECT_EQ(test::pixel(canvas, 250, 150), test::as_pixel(colours.drawing_color(3)));
    // Each one-pixel row crosses the left edge of one box: x = 250 for the selected box and x =
    // 100 for the unselected one.
    EXPECT_GT(test::drawn_in(canvas, {240, 150, 20, 1}), test::drawn_in(canvas, {90, 150, 20, 1}))
        << "the selected box's edge is wider";
    EXPECT_TRUE(test::close_to(test::pixel(canvas, 50, 325), colours.drawing_color(4)));
    EXPECT_EQ(test::drawn_in(canvas, {55, 290, 50, 70}), 0) << "a line, not a rectangle";
    // With no settings file, the widths are 1 and 2.
    EXPECT_EQ(layer->linewidth(), 1);
    EXPECT_EQ(layer->selected_linewidth(), 2);

    // Label 99 has no colour, so its box at x 200..300, y 300..350 is drawn white with zero alpha.
    queue.push(test::make_test_candidate({300, 350, 200, 300, 0, 0}, 99, false)); // a label outside the taxonomy
    draw();
    EXPECT_TRUE(test::close_to(test::pixel(canvas, 200, 325), cv::Scalar(255, 255, 255, 0)));
    // The default highlight colour is pure green.
    EXPECT_EQ(layer->highlight_color(), (LabelColor{0, 1, 0}));
}

TEST_F(CandidateTagLayerTest, ASelectedCandidateThatLeavesTheViewIsDeselected) {
    auto inside = test::make_test_candidate({100, 200, 100, 200, 0, 0}, 1, true);
    // Time 500..600 lies past the view's 0..400.
    auto outside = test::make_test_candidate({500, 600, 100, 200, 0, 0}, 1, true);
    auto unselected = test::make_test_candidate({500, 600, 100, 200, 0, 0}, 2, false);
    for (const auto &c : {inside, outside, unselected}) {
        queue.push(c);
    }
    EXPECT_EQ(queue.count_selected(), 2);
    // A single render deselects selected candidates that lie outside the view. Unselected
    // candidates stay unselected.
    draw();
    EXPECT_TRUE(inside->selected);
    EXPECT_FALSE(outside->selected);
    EXPECT_FALSE(unselected->selected);
    EXPECT_EQ(queue.count_selected(), 1);
}

class CandidateEditTest : public CandidateTagLayerTest {
protected:
    void SetUp() override {
        // The queue is put in edit mode after the candidate is pushed, so the one selected
        // candidate can be edited.
        CandidateTagLayerTest::SetUp();
        queue.push(candidate);
        queue.edit_mode = true;
    }
    // x 100..300 (frequency), y 100..200 (time)
    std::shared_ptr<CandidateTag> candidate = test::make_test_candidate({100, 200, 100, 300, -10, 40}, 2, true);
    // This is the default highlight colour (0, 1, 0) as canvas bytes.
    const cv::Vec4b highlight{0, 255, 0, 0};
};

TEST_F(CandidateEditTest, TheNearestCornerWithinFivePixelsWinsOverAnyEdge) {
    const cv::Rect2f box(100, 100, 200, 100);
    struct Case {
        cv::Point2f p;
        Handle handle;
    };
    // At (103, 102.8) the corner is sqrt(9 + 7.84), about 4.1 px away, so the corner wins over the
    // top edge. At (94, 94) the corner is about 8.5 px away, beyond five, so nothing is hit. A
    // point 5 px inside an edge, such as (105, 150), still selects that edge, so the limit is
    // inclusive.
    const Case cases[] = {
        {{103, 102.8f}, Handle::TOP_LEFT}, // 4 px from the corner, 2.8 px from the top edge
        {{302, 203}, Handle::BOTTOM_RIGHT}, {{97, 201}, Handle::BOTTOM_LEFT}, {{299, 99}, Handle::TOP_RIGHT},
        {{200, 97}, Handle::TOP}, // 3 px above the middle of the top edge
        {{200, 204}, Handle::BOTTOM},       {{96, 150}, Handle::LEFT},        {{304.5f, 150}, Handle::RIGHT},
        {{200, 150}, Handle::NONE},         {{200, 94}, Handle::NONE},        {{94, 94}, Handle::NONE},
        {{105, 150}, Handle::LEFT}, // inside, at the limit
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CandidateTagLayer::find_handle(box, c.p), c.handle) << c.p;
    }
}

TEST_F(CandidateEditTest, HoveringNearAnEdgeShowsItsHandleAndFarFromEveryEdgeNone) {
    MouseState mouse;
    // Mouse positions are in screen coordinates. With the image starting at (50, 20), each
    // position below adds that offset to an image pixel.
    mouse.set_image_min({50, 20});
    mouse.set_image_size({400, 400});
    draw();
    const cv::Mat plain = canvas.clone();
    // A NORM_INF of zero means every channel of every pixel matches the plain frame.
    const auto same_as_plain = [&] { return cv::norm(canvas, plain, cv::NORM_INF) == 0; };

    mouse.set_mouse_pos(cv::Point2f(50, 20) + cv::Point2f(200, 98));
    draw(&mouse);
    // The hovered top-edge handle is drawn as a circle of radius 5 around (200, 100), so (205,
    // 100) and (200, 105) lie on it.
    EXPECT_EQ(test::pixel(canvas, 205, 100), highlight) << "circle of radius 5 around the top edge's middle";
    EXPECT_EQ(test::pixel(canvas, 200, 105), highlight);
    EXPECT_FALSE(same_as_plain());

    mouse.set_mouse_pos(cv::Point2f(50, 20) + cv::Point2f(200, 150));
    draw(&mouse);
    EXPECT_TRUE(same_as_plain()) << "only the box itself";

    queue.edit_mode = false;
    mouse.set_mouse_pos(cv::Point2f(50, 20) + cv::Point2f(200, 98));
    draw(&mouse);
    EXPECT_TRUE(same_as_plain()) << "no handles outside edit mode";
}

TEST_F(CandidateEditTest, DraggingTheRightEdgeMovesOnlyTheFrequencyMaximum) {
    // An unselected second candidate at x 50..150, y 250..300 shares the queue but lies away from
    // the dragged edge.
    queue.push(test::make_test_candidate({250, 300, 50, 150, 0, 0}, 4, false));
    drag_box({300, 150}, {320, 150}, false);
    EXPECT_EQ(test::pixel(canvas, 320, 150), highlight) << "the moved box is drawn while held";
    cv::Mat shown;
    // The canvas is RGBA, while the screenshot is saved as BGR.
    cv::cvtColor(canvas, shown, cv::COLOR_RGBA2BGR);
    test::GuiHarness::save_screenshot(shown, "candidate_tag_edit_drag");
    // While the drag is held only the drawing moves. The bounds change in the frame where the
    // mouse is released.
    EXPECT_TRUE(test::bounds_near(candidate->tag_bounds, {100, 200, 100, 300, -10, 40})) << "not before the release";
    drag_box({300, 150}, {320, 150}, true);
    EXPECT_TRUE(test::bounds_near(candidate->tag_bounds, {100, 200, 100, 320, -10, 40}, 1e-3));
}

TEST_F(CandidateEditTest, ADragOfLessThanAPixelChangesNothing) {
    // A move of 0.6 px by 0.4 px neither draws the moved box nor alters the bounds on release.
    drag_box({300, 150}, {300.6f, 150.4f}, false);
    EXPECT_NE(test::pixel(canvas, 300, 150), highlight);
    drag_box({300, 150}, {300.6f, 150.4f}, true);
    EXPECT_TRUE(candidate->tag_bounds.identical({100, 200, 100, 300, -10, 40}));
}

TEST_F(CandidateEditTest, HandlesDraggedPastTheOppositeEdgeNeverInvertTheBounds) {
    struct Case {
        const char *name;
        cv::Point2f from;
        cv::Point2f to;
        PortalBounds expected; // time min, max, frequency min, max
    };
    const Case cases[] = {
        {"left past right", {100, 150}, {350, 150}, {100, 200, 300, 350, -10, 40}},
        {"top past bottom", {200, 100}, {200, 260}, {200, 260, 100, 300, -10, 40}},
        {"top-left past bottom-right", {100, 100}, {350, 260}, {200, 260, 300, 350, -10, 40}},
        {"bottom-right past top-left", {300, 200}, {50, 20}, {20, 100, 50, 100, -10, 40}},
        {"top-right past bottom-left", {300, 100}, {60, 230}, {200, 230, 60, 100, -10, 40}},
    };
    for (const Case &c : cases) {
        // The bounds are reset before each case, so every drag starts from the same box.
        candidate->tag_bounds = PortalBounds(100, 200, 100, 300, -10, 40);
        drag_box(c.from, c.to, false);
        // One frame holds the drag and the next releases it at the same point, which is when the
        // bounds are written.
        drag_box(c.from, c.to, true);
        const PortalBounds &b = candidate->tag_bounds;
        EXPECT_LT(b.time.min, b.time.max) << c.name;
        EXPECT_LT(b.freq.min, b.freq.max) << c.name;
        EXPECT_TRUE(test::bounds_near(b, c.expected, 1e-3)) << c.name;
    }
    for (const Handle handle : {Handle::LEFT, Handle::TOP_LEFT, Handle::BOTTOM_LEFT, Handle::TOP}) {
        // A handle moved far past the opposite side still gives a rectangle with no negative width
        // or height.
        const cv::Rect2f moved = CandidateTagLayer::move_handle({100, 100, 200, 100}, handle, {500, 500});
        EXPECT_GE(moved.width, 0) << handle;
        EXPECT_GE(moved.height, 0) << handle;
    }
}

TEST_F(CandidateEditTest, AnEdgeDraggedExactlyOntoTheOppositeOneLeavesTheBounds) {
    // Moving the right edge onto x 100 would leave a box of zero width, so the release keeps the
    // old bounds.
    drag_box({300, 150}, {100, 150}, true);
    EXPECT_TRUE(candidate->tag_bounds.identical({100, 200, 100, 300, -10, 40}));
}

TEST_F(CandidateEditTest, EditsFollowTheTimeDirection) {
    // Time along x and descending, frequency along y descending: the box lies at x 200..300, y 100..300.
    MouseState mouse;
    test::drag(mouse, {200, 200}, {150, 200}, true, {400, 400}); // the left edge (latest time) 50 px left
    // The direction passed to render_spec maps the drag back through that layout, so the 50 px
    // move to the left raises the time maximum from 200 to 250.
    draw(&mouse, 7);
    EXPECT_TRUE(test::bounds_near(candidate->tag_bounds, {100, 250, 100, 300, -10, 40}, 1e-3));
}

TEST_F(CandidateTagLayerTest, OwnSettingsAndTheSharedColourFileAreLoadedWithTheirFaults) {
    struct Case {
        const char *name;
        const char *own;
        const char *colours;
        int linewidth;
        const char *error; // expected error line, or null
    };
    // The cases run on the same layer in order. A rejected settings file sets the width back to 1,
    // not to the 3 the previous case loaded, so a failed load gives the defaults instead of
    // keeping the earlier values.
    const Case cases[] = {
        {"complete", "linewidth: 3\nselected_linewidth: 5\nhighlight_color: {red: 1, green: 0, blue: 0}\n", nullptr, 3,
         nullptr},
        {"no selected width", "linewidth: 3\nhighlight_color: {red: 1, green: 0, blue: 0}\n", nullptr, 1,
         "Failed to load candidate tag bbox config: "},
        {"highlight 2", "linewidth: 3\nselected_linewidth: 5\nhighlight_color: {red: 2, green: 0, blue: 0}\n", nullptr,
         1, "Failed to load candidate tag bbox config: Invalid highlight color"},
        {"colour red 1.5", nullptr, "colors:\n  - {id: 1, red: 1.5, green: 0, blue: 0}\n", 1,
         "Failed to load tag bbox colors: Invalid color"},
        {"no colors", nullptr, "linewidth: 4\n", 1, nullptr},
    };
    for (const Case &c : cases) {
        // Both files are removed so each case sees only its own files. Removing a file that does
        // not exist just returns false.
        std::filesystem::remove(settings);
        std::filesystem::remove(colour_file);
        if (c.own != nullptr) {
            test::write_file_bytes(settings, c.own);
        }
        if (c.colours != nullptr) {
            test::write_file_bytes(colour_file, c.colours);
        }
        test::LogCapture log({"CandidateTagBbox"});
        layer->reload_config(settings.string());
        EXPECT_EQ(layer->linewidth(), c.linewidth) << c.name;
        // When no error is expected, no error line containing "Failed" may appear.
        EXPECT_EQ(log.count("error", c.error != nullptr ? c.error : "Failed"), c.error != nullptr ? 1 : 0) << c.name;
        // Every reload logs its completion once, even when a file failed to load.
        EXPECT_EQ(log.count("debug", "reload_config: complete"), 1) << c.name;
        if (c.own == nullptr) {
            EXPECT_EQ(log.count("info", "Candidate tag bbox config file not found: " + settings.string()), 1);
        }
        if (c.colours == nullptr) {
            EXPECT_EQ(log.count("info", "Tag bbox config file not found: " + colour_file.string()), 1);
        }
    }
    // The last case: a colour file without colours draws every label black, without an error.
    const TagLabelColors colours = layer->colors();
    for (const auto &[id, colour] : colours.drawing_colors()) {
        EXPECT_EQ(colour, (DrawingColor{0, 0, 0, 0})) << id;
    }
    // The map still holds six entries, each one set to black.
    EXPECT_EQ(colours.drawing_colors().size(), 6u);
}

TEST_F(CandidateTagLayerTest, ARedColourAboveOneLogsItsIdAndGivesTheDefaultColours) {
    const TagLabelColors defaults = layer->colors();
    // The entry for id 2 is valid, but the bad entry for id 1 rejects the whole file, so id 2 does
    // not get blue either.
    test::write_file_bytes(colour_file, "colors:\n  - {id: 2, red: 0, green: 0, blue: 1}\n"
                                        "  - {id: 1, red: 1.5, green: 0, blue: 0}\n");
    test::LogCapture log({"CandidateTagBbox"});
    layer->reload_config(settings.string());
    EXPECT_EQ(log.count("debug", "Invalid color for tag id: 1"), 1);
    // The id is logged at debug level before the error that rejects the colours.
    EXPECT_LT(log.text().find("Invalid color for tag id"), log.text().find("Failed to load tag bbox colors"));
    EXPECT_EQ(layer->colors().drawing_colors(), defaults.drawing_colors());
}

TEST_F(CandidateTagLayerTest, SavedSettingsHoldWidthsAndHighlightInOrderAndNoColours) {
    test::write_file_bytes(settings, "linewidth: 3\nselected_linewidth: 5\nhighlight_color: {red: 1, green: 0.5, "
                                     "blue: 0}\n");
    layer->reload_config(settings.string());
    const auto saved = dir / "saved.yaml";
    layer->save_config(saved.string());
    // The highlight is read as a flow map but written as a block map. The colours are never
    // written to this file.
    EXPECT_EQ(test::read_file_bytes(saved),
              "linewidth: 3\nselected_linewidth: 5\nhighlight_color:\n  red: 1\n  green: 0.5\n  blue: 0\n");
}

TEST_F(CandidateTagLayerTest, AChangeInThePopupIsSavedToTheOwnSettingsFile) {
    test::TempDir gui_share;
    test::GuiHarness harness("client", test::program_font_settings(gui_share.path()));
    ImVec2 slider_min;
    ImVec2 slider_max;
    float frame_width = 0;
    // This draws the real popup under an empty line of text.
    const auto frame = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 200));
        ImGui::Begin("popup body", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("");
        layer->show_popup();
        ImGui::End();
    };
    // This draws the same opening widgets with a slider of the same label, to read the slider's
    // rectangle and frame width before the real popup is shown.
    const auto locate = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 200));
        ImGui::Begin("popup body", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("");
        ImGui::TextUnformatted("Candidate Tag Bounding Box Layer");
        int width = 1;
        ImGui::SliderInt("Line Width", &width, 1, 10, "%d");
        slider_min = ImGui::GetItemRectMin();
        slider_max = ImGui::GetItemRectMax();
        frame_width = ImGui::CalcItemWidth();
        ImGui::End();
    };
    harness.frame(locate);
    // Showing the popup alone writes no settings file.
    harness.frame(frame);
    EXPECT_FALSE(std::filesystem::exists(settings));
    // The click lands 2 px inside the right end of the slider frame, which sets the maximum value
    // of 10.
    harness.click(slider_min.x + frame_width - 2, (slider_min.y + slider_max.y) / 2, frame);
    test::GuiHarness::save_screenshot(harness.capture(frame), "candidate_tag_popup");
    EXPECT_EQ(layer->linewidth(), 10);
    ASSERT_TRUE(std::filesystem::exists(settings));
    // The saved file keeps the default selected width of 2 and the green highlight next to the new
    // width.
    EXPECT_EQ(test::read_file_bytes(settings),
              "linewidth: 10\nselected_linewidth: 2\nhighlight_color:\n  red: 0\n  green: 1\n  blue: 0\n");
}

} // namespace
} // namespace zelvane
