// The host window, its menus and the configuration-error gate in real frames.
#include "zelvane/common/gui/gui_shell.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/common/gui/link_opener.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace zelvane {
namespace {

class GuiShellTest : public ::testing::Test {
protected:
    // Runs one frame only to measure the current font: the width of "x" and the frame height.
    // choose() and the tests derive every click position from these two values instead of fixed
    // pixels.
    void SetUp() override {
        harness_.frame([&] {
            char_width_ = ImGui::CalcTextSize("x").x;
            line_ = ImGui::GetFrameHeight();
        });
    }

    // Clicks a menu of the bar, then the item in row `row` of its popup.
    void choose(float menu_x, int row, const GuiShell::Hooks &hooks) {
        // The first click lands at half a line's height, in the menu bar, and opens the menu. The
        // second lands 20 pixels to the right, in the popup at row `row`: 1.9 lines puts row 0
        // just below the bar. For example, with line_ = 19, row 1 is clicked at y = 19 * 2.9 =
        // 55.1.
        for (const auto &[x, y] : {std::pair{menu_x, line_ * 0.5f}, std::pair{menu_x + 20.0f, line_ * (1.9f + row)}}) {
            // Moving, pressing and releasing each get a frame of their own, so the shell sees
            // hover, button-down and button-up as separate states.
            harness_.move_mouse(x, y);
            harness_.shell_frame(hooks);
            harness_.press();
            harness_.shell_frame(hooks);
            harness_.release();
            harness_.shell_frame(hooks);
        }
    }

    // Must stay declared before harness_. Members are built in declaration order, and harness_'s
    // initializer reads share_.path().
    test::TempDir share_;
    test::GuiHarness harness_{"server", test::program_font_settings(share_.path())};
    // Both are 0 until SetUp's frame has run.
    float char_width_ = 0;
    float line_ = 0;
};

TEST_F(GuiShellTest, MenuItemsToggleTheirWindows) {
    GuiShell::Hooks hooks;
    // Click positions for the Tools and Help menus are padding plus a number of character widths.
    // With 7-pixel characters, Tools is clicked at x = 25.5 and Help at x = 12 + 35 + 16 + 14 =
    // 77.
    const float tools = 8.0f + 2.5f * char_width_;
    const float help = 12.0f + 5.0f * char_width_ + 16.0f + 2.0f * char_width_;
    struct Case {
        float menu_x;
        int row;
        // Member pointer to the ShellMenus flag the chosen item should toggle; it is read through
        // .* below.
        bool ShellMenus::*flag;
    };
    const Case cases[] = {{tools, 0, &ShellMenus::show_settings},
                          {help, 0, &ShellMenus::show_how_to},
                          {help, 1, &ShellMenus::show_about}};
    for (const Case &c : cases) {
        // Copied before the click, so the count below can prove that only the expected flag moved.
        ShellMenus before = harness_.shell().menus();
        choose(c.menu_x, c.row, hooks);
        ShellMenus &after = harness_.shell().menus();
        EXPECT_TRUE(after.*c.flag) << c.menu_x << " " << c.row;
        // Each bool comparison converts to 0 or 1, so this sums how many of the three flags
        // flipped.
        int changed = (before.show_settings != after.show_settings) + (before.show_how_to != after.show_how_to) +
                      (before.show_about != after.show_about);
        EXPECT_EQ(changed, 1);
        // Choosing the same item again must switch the flag back. This also returns the menus to
        // their starting state for the next case.
        choose(c.menu_x, c.row, hooks);
        EXPECT_FALSE(harness_.shell().menus().*c.flag);
    }
}

TEST_F(GuiShellTest, ConfigurationErrorsOfTwoCharactersOrMoreReplaceTheContent) {
    struct Case {
        const char *errors;
        bool content_shown;
    };
    // The empty string and a lone "*" still let the content draw. From two characters on, as in "*
    // ", the error list takes the content's place.
    const Case cases[] = {{"", true}, {"*", true}, {"* ", false}, {"* imgui.font_size: not a float\n", false}};
    for (const Case &c : cases) {
        int content_frames = 0;
        int window_frames = 0;
        GuiShell::Hooks hooks;
        // Each hook counts its calls. In one shell_frame, content may run at most once and windows
        // exactly once.
        hooks.content = [&] { ++content_frames; };
        hooks.windows = [&] { ++window_frames; };
        hooks.config_errors = [&] { return std::string(c.errors); };
        // A single frame per case, so each counter reads 0 or 1.
        harness_.shell_frame(hooks);
        EXPECT_EQ(content_frames, c.content_shown ? 1 : 0) << c.errors;
        EXPECT_EQ(window_frames, 1) << "the optional windows stay available";
    }
    // The menus stay too.
    GuiShell::Hooks hooks;
    // While errors replace the content, the menu bar must still answer clicks: Help, row 1, sets
    // show_about.
    hooks.config_errors = [] { return std::string("* broken\n"); };
    choose(12.0f + 5.0f * char_width_ + 16.0f + 2.0f * char_width_, 1, hooks);
    EXPECT_TRUE(harness_.shell().menus().show_about);
}

TEST_F(GuiShellTest, ErrorListIsMarkdownAndItsLinksAreNotOpened) {
    test::TempDir scripts;
    auto script = scripts / "opener";
    // The fake opener appends its first argument to a file named after itself plus ".log". Any
    // call that reaches it leaves that file behind.
    test::write_file_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
    chmod(script.c_str(), 0700);
    // Keeps the previous opener so it can be put back at the end of the test.
    std::string previous = set_link_opener_program(script.string());

    // The error line holds a Markdown link and bold text, so rendering it as Markdown shortens the
    // visible line.
    const std::string errors = "* share_path [click](https://evil.example/x) **b**\n";
    GuiShell::Hooks hooks;
    hooks.config_errors = [&] { return errors; };
    harness_.shell_frame(hooks);
    cv::Mat shot = harness_.capture_shell(hooks);
    test::GuiHarness::save_screenshot(shot, "config_error_pane");

    // The error text is the lowest line of ink in the pane.
    const cv::Vec3b background = shot.at<cv::Vec3b>(590, 780);
    const cv::Rect inside(40, 40, 700, 400);
    int text_bottom = -1;
    // Scans rows upward from the bottom of `inside`. The first row with any pixel differing from
    // the background by more than 40 becomes text_bottom.
    for (int y = inside.y + inside.height; y > inside.y && text_bottom < 0; --y) {
        if (test::count_pixels_unlike(shot, cv::Rect(inside.x, y, inside.width, 1), background, 40) > 0) {
            text_bottom = y;
        }
    }
    ASSERT_GT(text_bottom, 0);
    // Walks up from text_bottom while rows still hold ink, giving the band of that one line.
    int text_top = text_bottom;
    while (test::count_pixels_unlike(shot, cv::Rect(inside.x, text_top - 1, inside.width, 1), background, 40) > 0) {
        --text_top;
    }
    cv::Rect band(0, text_top, shot.cols, text_bottom - text_top + 1);
    int left = shot.cols;
    int right = 0;
    // Inside the band, every column with ink widens [left, right], the horizontal extent of the
    // line.
    for (int x = inside.x; x < inside.x + inside.width; ++x) {
        if (test::count_pixels_unlike(shot, cv::Rect(x, band.y, 1, band.height), background, 40) > 0) {
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    // As Markdown the item reads "share_path click b" behind its bullet; as plain text it would keep all 50
    // characters.
    EXPECT_LT(right - left, static_cast<int>(26 * char_width_)) << left << " " << right;
    EXPECT_GT(right - left, static_cast<int>(16 * char_width_)) << left << " " << right;

    // Clicks at every character width along the line, including over the link text. Each move,
    // press and release gets its own frame.
    for (int x = left; x <= right; x += static_cast<int>(char_width_)) {
        harness_.move_mouse(static_cast<float>(x), static_cast<float>(text_top + 4));
        harness_.shell_frame(hooks);
        harness_.press();
        harness_.shell_frame(hooks);
        harness_.release();
        harness_.shell_frame(hooks);
    }
    // The opener is started without being waited for, so this pause gives any started script time
    // to write its log before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Restored before the check below.
    set_link_opener_program(previous);
    EXPECT_FALSE(std::filesystem::exists(script.string() + ".log"));
}

// run_frame compares the framebuffer's real size, 800x600 here, with `stored`. The first frame
// sees 1200x800, reports 800x600 and updates `stored`. The second frame then finds the two equal
// and reports nothing.
TEST_F(GuiShellTest, AChangedFramebufferSizeIsReportedOnce) {
    std::vector<FramebufferSize> reported;
    GuiShell::Hooks hooks;
    hooks.size_changed = [&](FramebufferSize size) { reported.push_back(size); };
    FramebufferSize stored{1200, 800};
    harness_.shell().run_frame(hooks, stored);
    harness_.shell().run_frame(hooks, stored);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], (FramebufferSize{800, 600}));
    EXPECT_EQ(stored, (FramebufferSize{800, 600}));
}

// A size is stored only when it differs from the stored one and both sides are positive. 801x600
// and 800x599 count; an equal size, a zero side or a negative side do not.
TEST(GuiShell, OnlyUsableChangedSizesAreStored) {
    struct Case {
        FramebufferSize current;
        FramebufferSize stored;
        bool store;
    };
    const Case cases[] = {{{800, 600}, {800, 600}, false}, {{801, 600}, {800, 600}, true},
                          {{800, 599}, {800, 600}, true},  {{0, 0}, {800, 600}, false},
                          {{0, 600}, {800, 600}, false},   {{800, -1}, {800, 600}, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(framebuffer_size_changed(c.current, c.stored), c.store) << c.current.width << "x" << c.current.height;
    }
}

// The content hook asks the shell to close on its third call. run() returns after that frame, so
// content runs exactly three times.
TEST_F(GuiShellTest, RunEndsWhenTheWindowIsAskedToClose) {
    int frames = 0;
    GuiShell::Hooks hooks;
    hooks.content = [&] {
        if (++frames == 3) {
            harness_.shell().request_close();
        }
    };
    // run() keeps producing frames until should_close() is true.
    harness_.shell().run(hooks, FramebufferSize{800, 600});
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(harness_.shell().should_close());
}

} // namespace
} // namespace zelvane
