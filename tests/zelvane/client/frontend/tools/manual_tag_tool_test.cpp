// Manual tagging: the candidate a released box sends, clamping to the view, the box drawn while held, and the
// settings file with its defaults and faults.
#include "zelvane/client/frontend/tools/manual_tag_tool.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/tags/candidate_tag_sender_iface.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <opencv2/core.hpp>

#include <vector>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// One recorded call to send_candidate_tag, with its arguments.
struct Sent {
    PortalBounds tag;
    PortalBounds view;
    int time_direction;
    cv::Mat image;
    int64_t primary;
    int64_t secondary;
};

class RecordingSender : public CandidateTagSenderIface {
public:
    // tag_bounds comes in by reference but is stored by value, so later changes by the caller are
    // not recorded.
    void send_candidate_tag(PortalBounds &tag_bounds, PortalBounds view_bounds, int time_direction, cv::Mat image,
                            int64_t primary_id, int64_t secondary_id) override {
        sent.push_back({tag_bounds, view_bounds, time_direction, image, primary_id, secondary_id});
    }
    std::vector<Sent> sent;
};

// Each test starts with a tool wired to a recording sender and configured from a settings path in
// the fixture's directory. That file is not written before the tests run, and
// AChangeInThePopupIsSavedToTheSettingsFile checks that it is still missing.
class ManualTagToolTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        tool = std::make_unique<ManualTagTool>();
        tool->set_extra_field("collect_id", nullptr); // not its field: ignored
        tool->set_extra_field("tag_sender", &sender);
        tool->reload_config(settings.string());
    }
    std::filesystem::path settings = dir / "com.zelvane.manual_tag.yaml";
    RecordingSender sender;
    std::unique_ptr<ManualTagTool> tool;
    // The view's first range spans 300 units over the canvas's 300 rows and its second range spans
    // 400 units over its 400 columns, so one pixel is one unit. A drag from (10, 20) to (110, 70)
    // gives rows 20..70 and columns 10..110.
    PortalBounds view{0, 300, 0, 400, -10, 40};
    cv::Mat canvas{300, 400, CV_8UC4, cv::Scalar::all(0)};
};

TEST_F(ManualTagToolTest, AReleasedBoxIsSentAsACandidateClampedToTheView) {
    struct Case {
        cv::Point2f from;
        cv::Point2f to;
        PortalBounds expected;
    };
    // In the second case the drag ends at x 520 and y 380, which are clamped to 400 and 300. In
    // the third case it is dragged up and left, so its ends are swapped into order and the
    // negative ends are clamped to 0.
    const Case cases[] = {
        {{10, 20}, {110, 70}, {20, 70, 10, 110, -10, 40}},
        {{300, 200}, {520, 380}, {200, 300, 300, 400, -10, 40}}, // beyond the right and bottom edges
        {{50, 40}, {-30, -20}, {0, 40, 0, 50, -10, 40}},         // beyond the left and top edges
    };
    const int direction = 0;
    for (const Case &c : cases) {
        MouseState mouse;
        test::drag(mouse, c.from, c.to, true);
        // out starts as the view, and the tool must leave it unchanged.
        PortalBounds out(view);
        tool->render_spec(&direction, &view, &mouse, &canvas, &out);
        EXPECT_TRUE(out.identical(view)) << "the view does not move";
        ASSERT_EQ(sender.sent.size(), 1u);
        const Sent &s = sender.sent.front();
        EXPECT_TRUE(test::bounds_near(s.tag, c.expected)) << c.from << " to " << c.to;
        EXPECT_TRUE(s.view.identical(view));
        EXPECT_EQ(s.time_direction, direction);
        // The image is a single-channel, all-zero mask the size of the canvas: 400 wide and 300
        // high.
        EXPECT_EQ(s.image.size(), cv::Size(400, 300));
        EXPECT_EQ(s.image.type(), CV_8UC1);
        EXPECT_EQ(cv::countNonZero(s.image), 0);
        // A manual candidate is sent with both label ids at 0.
        EXPECT_EQ(s.primary, 0);
        EXPECT_EQ(s.secondary, 0);
        // The list is cleared after each case, so each case is checked for exactly one send.
        sender.sent.clear();
    }
}

// A click without movement, a drag along one row with no height, and a box still held all send
// nothing. A tool never given a sender also survives a released box.
TEST_F(ManualTagToolTest, ClicksLinesHeldBoxesAndAMissingSenderSendNothing) {
    const int direction = 0;
    struct Case {
        cv::Point2f to;
        bool released;
    };
    // out is nullptr here, so these calls must work without bounds to write.
    for (const Case &c : {Case{{10, 20}, true}, Case{{110, 20}, true}, Case{{110, 70}, false}}) {
        MouseState mouse;
        test::drag(mouse, {10, 20}, c.to, c.released);
        tool->render_spec(&direction, &view, &mouse, &canvas, nullptr);
    }
    EXPECT_TRUE(sender.sent.empty());

    ManualTagTool lonely;
    MouseState mouse;
    test::drag(mouse, {10, 20}, {110, 70}, true);
    EXPECT_NO_THROW(lonely.render_spec(&direction, &view, &mouse, &canvas, nullptr));
}

// A box held from (100, 50) to (200, 150) is drawn with the default colour and width. Pixel (row
// 100, column 100) lies on its left edge, column 150 on that row is inside it, and column 96 is
// beyond the line's reach.
TEST_F(ManualTagToolTest, WithoutASettingsFileTheBoxIsGreenAndTwoPixelsWide) {
    const int direction = 0;
    MouseState mouse;
    test::drag(mouse, {100, 50}, {200, 150}, false);
    tool->render_spec(&direction, &view, &mouse, &canvas, nullptr);
    // Only the colour channels are written; the fourth channel stays 0.
    EXPECT_EQ(canvas.at<cv::Vec4b>(100, 100), cv::Vec4b(0, 255, 0, 0)) << "green, alpha untouched";
    EXPECT_EQ(canvas.at<cv::Vec4b>(100, 150), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(cv::countNonZero(canvas.col(96).reshape(1)), 0) << "2 px wide (with a pixel of smoothing), not more";
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(104, 60, 1, 80)).clone().reshape(1)), 0) << "inside the box";
    EXPECT_EQ(tool->linewidth(), 2);
}

TEST_F(ManualTagToolTest, SettingsAreSavedAndLoadedAndAFaultyFileGivesTheDefaults) {
    struct Case {
        const char *name;
        const char *yaml;
        int linewidth;
        std::array<float, 4> draw;
        const char *error;
    };
    // draw_color is red, green and blue times 255, then 0: red 1, green 0.5, blue 0 gives {255,
    // 127.5, 0, 0}. Values outside 0..1 are scaled but not clamped, so red 2 gives 510 and blue -1
    // gives -255. A missing linewidth or text that is not YAML fails the whole load and gives
    // width 2 and green.
    const Case cases[] = {
        {"complete", "linewidth: 5\ncolor:\n  red: 1\n  green: 0.5\n  blue: 0\n", 5, {255, 127.5f, 0, 0}, nullptr},
        {"out of range used as it is",
         "linewidth: 3\ncolor: {red: 2, green: 0, blue: -1}\n",
         3,
         {510, 0, -255, 0},
         nullptr},
        {"no linewidth", "color: {red: 1, green: 0, blue: 0}\n", 2, {0, 255, 0, 0}, "Failed to load manual tag config"},
        {"not YAML", "linewidth: [\n", 2, {0, 255, 0, 0}, "Failed to load manual tag config"},
    };
    for (const Case &c : cases) {
        test::LogCapture log({"ManualTag"});
        test::write_file_bytes(settings, c.yaml);
        tool->reload_config(settings.string());
        EXPECT_EQ(tool->linewidth(), c.linewidth) << c.name;
        EXPECT_EQ(tool->draw_color(), c.draw) << c.name;
        // When no error is expected, no error message may be logged at all.
        EXPECT_EQ(log.count("error", c.error ? c.error : "\x01"), c.error ? 1 : 0) << c.name;
        EXPECT_EQ(test::read_file_bytes(settings), c.yaml) << "a load never rewrites the file";
    }

    // The saved file is written in block style with the loaded values, and a second tool reads the
    // same width and colour back from it.
    test::write_file_bytes(settings, "linewidth: 7\ncolor: {red: 0.25, green: 0.5, blue: 1}\n");
    tool->reload_config(settings.string());
    const auto saved = dir / "saved.yaml";
    tool->save_config(saved.string());
    EXPECT_EQ(test::read_file_bytes(saved), "linewidth: 7\ncolor:\n  red: 0.25\n  green: 0.5\n  blue: 1\n");
    ManualTagTool other;
    other.reload_config(saved.string());
    EXPECT_EQ(other.linewidth(), 7);
    EXPECT_EQ(other.color(), (std::array<float, 3>{0.25f, 0.5f, 1.0f}));
}

// The settings path is in a folder that does not exist. The tool logs the path at info level,
// creates nothing there, and keeps the default colour.
TEST_F(ManualTagToolTest, AMissingFileIsReportedAtInfoLevel) {
    test::LogCapture log({"ManualTag"});
    const auto missing = dir / "none" / "com.zelvane.manual_tag.yaml";
    tool->reload_config(missing.string());
    EXPECT_EQ(log.count("info", "Manual tag bbox config file not found: " + missing.string()), 1);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(tool->color(), (std::array<float, 3>{0, 1, 0}));
}

TEST_F(ManualTagToolTest, AChangeInThePopupIsSavedToTheSettingsFile) {
    test::TempDir gui_share;
    test::GuiHarness harness("client", test::program_font_settings(gui_share.path()));
    ImVec2 slider_min;
    ImVec2 slider_max;
    float frame_width = 0; // the slider's frame, without its label
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 200));
        ImGui::Begin("popup body", nullptr, ImGuiWindowFlags_NoDecoration);
        tool->show_popup();
        // The rectangle is read on every frame, so the click uses the slider's position from the
        // latest frame.
        slider_min = ImGui::GetItemRectMin(); // the line-width slider is drawn last
        slider_max = ImGui::GetItemRectMax();
        frame_width = ImGui::CalcItemWidth();
        ImGui::End();
    };
    harness.frame(draw);
    harness.frame(draw);
    // Two frames of the popup with no input write no settings file.
    EXPECT_FALSE(std::filesystem::exists(settings)) << "nothing changed yet";
    // A click 2 px inside the right end of the slider's frame, halfway down, sets the width to 10.
    // The change is then written to the settings path with the default colour.
    harness.click(slider_min.x + frame_width - 2, (slider_min.y + slider_max.y) / 2, draw);
    test::GuiHarness::save_screenshot(harness.capture(draw), "manual_tag_popup");
    EXPECT_EQ(tool->linewidth(), 10);
    ASSERT_TRUE(std::filesystem::exists(settings));
    EXPECT_EQ(test::read_file_bytes(settings), "linewidth: 10\ncolor:\n  red: 0\n  green: 1\n  blue: 0\n");
}

} // namespace
} // namespace zelvane
