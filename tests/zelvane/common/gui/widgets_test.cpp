// The spinner and the time text of the time slider.
#include "zelvane/common/gui/widgets.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace zelvane {
namespace {

TEST(Widgets, SpinnerTurnsEvery50Milliseconds) {
    struct Case {
        double seconds;
        char expected;
    };
    // One step takes 50 ms through the cycle |, /, -, \. For example, 0.12 s is 2.4 steps, so step
    // 2 gives '-'. 0.2 s is step 4 and wraps back to '|'. 12.34 s is step 246, and 246 mod 4 = 2
    // gives '-'.
    const Case cases[] = {{0.0, '|'}, {0.049, '|'}, {0.05, '/'}, {0.12, '-'}, {0.17, '\\'}, {0.2, '|'}, {12.34, '-'}};
    for (const Case &c : cases) {
        EXPECT_EQ(spinner_char_at(c.seconds), c.expected) << c.seconds;
    }
}

TEST(Widgets, SliderTimeShowsUtcWithTruncatedMilliseconds) {
    struct Case {
        double seconds;
        const char *format;
        const char *expected;
    };
    // Milliseconds are cut, not rounded: 1.9999 gives .999. Negative times count back from the
    // epoch: -0.5 is 23:59:59.500 on the day before. An empty format leaves only ".000", and "%%"
    // becomes a single "%".
    const Case cases[] = {
        {1.5, "%H:%M:%S", "00:00:01.500"},
        {1.9999, "%H:%M:%S", "00:00:01.999"},
        {1700000000.25, "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20.250"},
        {-0.5, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59.500"},
        {0.0, "", ".000"},
        {5.0, "100%% %S", "100% 05.000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(format_slider_time(c.seconds, c.format), c.expected) << c.seconds;
    }
}

TEST(Widgets, SliderTimeSurvivesValuesThatAreNoTime) {
    // NaN and times too large for a calendar give "invalid time" instead of a time text.
    EXPECT_EQ(format_slider_time(std::numeric_limits<double>::quiet_NaN(), "%H"), "invalid time");
    EXPECT_EQ(format_slider_time(1e300, "%H"), "invalid time");
    // Longer than 79 characters: no time text, the milliseconds still come.
    EXPECT_EQ(format_slider_time(0.0, std::string(100, 'x').c_str()), ".000");
}

// Each test gets its own share directory and harness, built in that order for the font settings.
class WidgetFrames : public ::testing::Test {
protected:
    // A fixed window at (0, 0), 400 wide, holding `draw`.
    static void window(const std::function<void()> &draw) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        draw();
        ImGui::End();
    }
    void in_window(const std::function<void()> &draw) {
        harness_.frame([&] { window(draw); });
    }
    cv::Mat capture_in_window(const std::function<void()> &draw) {
        return harness_.capture([&] { window(draw); });
    }

    test::TempDir share_;
    test::GuiHarness harness_{"client", test::program_font_settings(share_.path())};
};

TEST_F(WidgetFrames, CenterTextCursorCentresButNeverMovesLeft) {
    struct Case {
        std::string text;
        bool moves;
    };
    // Sixty 'w' characters are wider than the 400-wide window, so the centred position would fall
    // left of the cursor, and the cursor stays put.
    const Case cases[] = {{"abc", true}, {"Starting up...", true}, {std::string(60, 'w'), false}};
    for (const Case &c : cases) {
        float before = 0;
        float after = 0;
        float expected = 0;
        in_window([&] {
            before = ImGui::GetCursorPosX();
            // The expected position is the start, plus half the free width, minus half the text
            // width, minus one item spacing.
            expected = before + ImGui::GetContentRegionAvail().x * 0.5f - ImGui::CalcTextSize(c.text.c_str()).x * 0.5f -
                       ImGui::GetStyle().ItemSpacing.x;
            center_text_cursor(c.text.c_str());
            after = ImGui::GetCursorPosX();
        });
        if (c.moves) {
            EXPECT_FLOAT_EQ(after, expected) << c.text;
        } else {
            EXPECT_FLOAT_EQ(after, before) << c.text;
        }
    }
}

TEST_F(WidgetFrames, SliderDoubleFollowsTheMouse) {
    double value = 0.0;
    bool changed = false;
    auto draw = [&] {
        ImGui::SetNextItemWidth(300);
        changed |= slider_double("##slider", value, 0.0, 10.0);
    };
    in_window(draw);
    // 8 + 296 lies just inside the right end of the 300-wide slider, which starts after the window
    // padding. y=18 is on the first row.
    harness_.move_mouse(8.0f + 296.0f, 18.0f); // the right end of the slider
    in_window(draw);
    // Press, two frames held and release are drawn as separate frames, so the slider sees the
    // button go down, stay down and come up.
    harness_.press();
    in_window(draw);
    in_window(draw);
    harness_.release();
    in_window(draw);
    EXPECT_TRUE(changed);
    // The mouse is close to the end, not on it, so the value only needs to be within 0.2 of the
    // maximum.
    EXPECT_NEAR(value, 10.0, 0.2);
}

TEST_F(WidgetFrames, HelpMarkerShowsItsTextWhileHovered) {
    auto draw = [&] { help_marker("explains the setting"); };
    // The mouse first rests far from the marker, so the reference shot has no tooltip.
    harness_.move_mouse(300, 200);
    in_window(draw);
    cv::Mat away = capture_in_window(draw);
    // (14, 14) is on the marker, the window's first item at its top-left.
    harness_.move_mouse(14, 14); // on "(?)"
    in_window(draw);
    cv::Mat hovered = capture_in_window(draw);
    test::GuiHarness::save_screenshot(hovered, "help_marker_hovered");
    // The tooltip appears below and right of the mouse; nothing is drawn there otherwise.
    const cv::Rect below(20, 30, 300, 20);
    // The centre of the window shows only the background.
    const cv::Vec3b background = away.at<cv::Vec3b>(150, 200);
    EXPECT_EQ(test::count_pixels_unlike(away, below, background), 0);
    EXPECT_GT(test::count_pixels_unlike(hovered, below, background), 100);
}

} // namespace
} // namespace zelvane
