// Window and GUI set-up and teardown of both programs under Xvfb.
#include "zelvane/common/gui/imgui_utils.h"

#include "support/default_log_capture.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "support/x11_window.h"
#include "support/xvfb_display.h"
#include "zelvane/common/config/embedded_fonts.h"
#include "zelvane/common/gui/markdown_renderer.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// The five font files of the programs, as the configuration writes them.
void write_program_fonts(const fs::path &share_dir) {
    // ASSERT_TRUE ends only this helper on failure. The three icon fonts are expected next to the
    // two Cousine files, as LoadsTheProgramFontsFromTheShareDirectory checks.
    ASSERT_TRUE(write_font_files(share_dir, "Cousine-Regular.ttf", "Cousine-Bold.ttf").empty());
}

// share_path and share_dir point at the same folder. Client and server get different sizes so the
// tests can tell which pair setup used.
GuiSettings share_settings(const fs::path &share_dir) {
    GuiSettings settings;
    settings.share_path = share_dir;
    settings.share_dir = share_dir;
    settings.client_width = 640;
    settings.client_height = 480;
    settings.server_width = 720;
    settings.server_height = 400;
    return settings;
}

class ImguiUtils : public ::testing::Test {
protected:
    // Every test needs the shared virtual display before any GLFW call.
    void SetUp() override { test::shared_xvfb(); }
    test::TempDir share_;
};

TEST_F(ImguiUtils, BothProgramsSetUpAndTearDownRepeatedly) {
    struct Case {
        const char *app_type;
        int width;
        int height;
        const char *layout_file;
    };
    // Each program type has its own window size and its own layout file name.
    const Case cases[] = {{"client", 640, 480, "explorer_imgui_cfg.ini"}, {"server", 720, 400, "engine_imgui_cfg.ini"}};
    // This path does not exist yet; setup must create it, as is_directory checks below.
    GuiSettings settings = share_settings(share_ / "not/yet/there");
    // A second round proves that setup works again after teardown, with nothing left over from the
    // first.
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.app_type);
            GLFWwindow *window = imgui_utils::setup(c.app_type, settings);
            ASSERT_NE(window, nullptr);
            int width = 0;
            int height = 0;
            glfwGetWindowSize(window, &width, &height);
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
            EXPECT_TRUE(fs::is_directory(settings.share_path));
            ImGuiIO &io = ImGui::GetIO();
            EXPECT_EQ(std::string(io.IniFilename), (settings.share_path / c.layout_file).string());
            // Only keyboard navigation is enabled; viewports stay off, as
            // ViewportsCannotBeHadAndSaySo checks.
            EXPECT_EQ(io.ConfigFlags, ImGuiConfigFlags_NavEnableKeyboard);
            EXPECT_TRUE(io.ConfigWindowsMoveFromTitleBarOnly);
            // A frame proves the context, back-ends and font atlas work together.
            GuiShell shell(window);
            shell.set_idle_wait(0.0);
            shell.begin_frame();
            ImGui::Text("round %d", round);
            shell.end_frame();
            // teardown_gui must destroy the ImGui context, which the next check confirms.
            teardown_gui(window);
            EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
            // The layout file is written when the context goes.
            EXPECT_TRUE(fs::exists(settings.share_path / c.layout_file));
        }
    }
}

// Each refused spelling differs from "client" or "server" only by case, emptiness or a trailing
// space. setup throws runtime_error with the exact type in its message, and by then GLFW is up but
// no ImGui context exists.
TEST_F(ImguiUtils, UnknownAppTypeIsRefusedAfterGlfwCameUp) {
    GuiSettings settings = share_settings(share_.path());
    for (const char *type : {"Server", "", "client "}) {
        try {
            imgui_utils::setup(type, settings);
            ADD_FAILURE() << "no error for '" << type << "'";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), std::string("unknown app type: ") + type);
        }
        // GLFW is still initialised: asking it something raises no "not initialized" error.
        glfwGetPrimaryMonitor();
        const char *description = nullptr;
        EXPECT_NE(glfwGetError(&description), GLFW_NOT_INITIALIZED);
        EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    }
    // The failing setup leaves GLFW initialised, so the test must terminate it itself.
    glfwTerminate();
}

// share_/file is a regular file, so creating share_/file/share fails. The resulting
// filesystem_error names the requested path as path1.
TEST_F(ImguiUtils, AShareDirectoryThatCannotBeMadeFailsWithoutLeavingAHalfBuiltGui) {
    test::write_file_bytes(share_ / "file", "not a folder");
    try {
        imgui_utils::setup("client", share_settings(share_ / "file" / "share"));
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error &error) {
        EXPECT_NE(std::string(error.what()).find("cannot create directories"), std::string::npos) << error.what();
        EXPECT_EQ(error.path1(), share_ / "file" / "share");
    }
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    // Nothing of the failed attempt is in the way of the next one.
    GLFWwindow *window = imgui_utils::setup("client", share_settings(share_.path()));
    ASSERT_NE(window, nullptr);
    teardown_gui(window);
}

TEST_F(ImguiUtils, NoDisplayGivesNoWindowAndALoggedError) {
    // Saved so it can be restored once setup has run without a display.
    std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    test::DefaultLogCapture log;
    // GLFW's error text goes to stdout, captured here. The "Failed to initialize glfw" line goes
    // through the default logger, captured by `log`.
    testing::internal::CaptureStdout();
    GLFWwindow *window = imgui_utils::setup("client", share_settings(share_.path()));
    std::string printed = testing::internal::GetCapturedStdout();
    // Restored before the expectations, so the rest of the process sees the display again.
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(log.count("error: Failed to initialize glfw"), 1) << log.text();
    EXPECT_NE(printed.find("Glfw Error "), std::string::npos) << printed;
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST_F(ImguiUtils, LoadsTheProgramFontsFromTheShareDirectory) {
    write_program_fonts(share_.path());
    test::GuiHarness harness("client", share_settings(share_.path()));
    const GuiFonts &fonts = gui_fonts();
    // Load order: regular text font, the three icon fonts, and the bold font last.
    const std::vector<fs::path> expected = {share_ / "Cousine-Regular.ttf", share_ / "fa-solid-900.ttf",
                                            share_ / "fa-regular-400.ttf", share_ / "fa-brands-400.ttf",
                                            share_ / "Cousine-Bold.ttf"};
    EXPECT_EQ(fonts.loaded_files, expected);
    harness.frame([] {});
    ASSERT_NE(fonts.text, nullptr);
    // The chain-link icon (U+F0C1) of the Markdown links was merged into the text font, sized like the icons.
    const ImFontGlyph *link_icon = fonts.text->FindGlyphNoFallback(0xF0C1);
    ASSERT_NE(link_icon, nullptr);
    // Icons are sized 1.1 times the 13-pixel font, that is 14.3. Half a pixel of tolerance gives a
    // minimum advance of 13.8.
    EXPECT_GE(link_icon->AdvanceX, 13.0f * 1.1f - 0.5f);
    EXPECT_NE(fonts.text->FindGlyphNoFallback(0xF09B), nullptr); // a brand icon
    // Heading sizes are 1.3, 1.2 and 1.1 times 13: 16.9, 15.6 and 14.3.
    EXPECT_FLOAT_EQ(fonts.h1->FontSize, 13.0f * 1.3f);
    EXPECT_FLOAT_EQ(fonts.h2->FontSize, 13.0f * 1.2f);
    EXPECT_FLOAT_EQ(fonts.h3->FontSize, 13.0f * 1.1f);

    const MarkdownConfig &markdown = markdown_config();
    EXPECT_EQ(markdown.link_icon, "\xEF\x83\x81");
    EXPECT_EQ(markdown.link_callback, &markdown_link_callback);
    EXPECT_EQ(markdown.headings[0].font, fonts.h1);
    EXPECT_EQ(markdown.headings[1].font, fonts.h2);
    EXPECT_EQ(markdown.headings[2].font, fonts.h3);
    EXPECT_TRUE(markdown.headings[0].separator && markdown.headings[1].separator && markdown.headings[2].separator);
}

// Two files are missing. Each gets exactly one warning, there are no other warnings, and
// loaded_files lists only what was actually read.
TEST_F(ImguiUtils, MissingFontFilesAreWarningsWithDefaultsInTheirPlace) {
    write_program_fonts(share_.path());
    fs::remove(share_ / "fa-regular-400.ttf");
    fs::remove(share_ / "Cousine-Bold.ttf");
    test::DefaultLogCapture log;
    test::GuiHarness harness("server", share_settings(share_.path()));
    EXPECT_EQ(log.count("warning: icon file not found: " + (share_ / "fa-regular-400.ttf").string()), 1) << log.text();
    EXPECT_EQ(log.count("warning: bold font path not found: " + (share_ / "Cousine-Bold.ttf").string()), 1);
    EXPECT_EQ(log.count("warning"), 2);
    const GuiFonts &fonts = gui_fonts();
    EXPECT_EQ(fonts.loaded_files, (std::vector<fs::path>{share_ / "Cousine-Regular.ttf", share_ / "fa-solid-900.ttf",
                                                         share_ / "fa-brands-400.ttf"}));
    harness.frame([] {});
    EXPECT_NE(fonts.text->FindGlyphNoFallback(0xF0C1), nullptr); // solid icons still merged
    EXPECT_NE(fonts.text->FindGlyphNoFallback(0xF09B), nullptr); // brand icons still merged
    for (ImFont *heading : {fonts.h1, fonts.h2, fonts.h3}) {
        ASSERT_NE(heading, nullptr);
        // rfind(prefix, 0) == 0 is a starts-with test. Without the bold font, every heading falls
        // back to ImGui's built-in ProggyClean font, yet they remain three distinct ImFont
        // objects.
        EXPECT_EQ(std::string(heading->ConfigData->Name).rfind("ProggyClean.ttf", 0), 0u);
    }
    EXPECT_TRUE(fonts.h1 != fonts.h2 && fonts.h2 != fonts.h3);
}

// Without the regular Cousine file, the text font is ImGui's default. The icons are merged into
// that default font instead.
TEST_F(ImguiUtils, WithoutATextFontTheIconsJoinTheDefaultFont) {
    write_program_fonts(share_.path());
    fs::remove(share_ / "Cousine-Regular.ttf");
    test::DefaultLogCapture log;
    test::GuiHarness harness("client", share_settings(share_.path()));
    EXPECT_EQ(log.count("warning: font file not found: " + (share_ / "Cousine-Regular.ttf").string()), 1);
    harness.frame([] {});
    EXPECT_EQ(std::string(gui_fonts().text->ConfigData->Name).rfind("ProggyClean.ttf", 0), 0u);
    EXPECT_NE(gui_fonts().text->FindGlyphNoFallback(0xF0C1), nullptr);
}

// Each case uses a fresh share directory, so exactly one file holds text in place of font data. It
// must be warned about under its role, be left out of loaded_files, and not stop the window from
// drawing.
TEST_F(ImguiUtils, FontFilesThatAreNoFontsAreWarningsAndTheGuiStillDraws) {
    // The configuration names the fonts freely, so any file of the share directory can end up here.
    struct Case {
        const char *broken;
        const char *warning;
    };
    const Case cases[] = {{"Cousine-Regular.ttf", "warning: font file is not a usable font: "},
                          {"fa-solid-900.ttf", "warning: icon file is not a usable font: "},
                          {"Cousine-Bold.ttf", "warning: bold font is not a usable font: "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.broken);
        test::TempDir share;
        write_program_fonts(share.path());
        test::write_file_bytes(share / c.broken, "text: not a font\n");
        test::DefaultLogCapture log;
        test::GuiHarness harness("client", share_settings(share.path()));
        EXPECT_EQ(log.count(c.warning + (share / c.broken).string()), 1) << log.text();
        const GuiFonts &fonts = gui_fonts();
        EXPECT_EQ(std::count(fonts.loaded_files.begin(), fonts.loaded_files.end(), share / c.broken), 0);
        auto draw = [] {
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::Begin("fonts");
            ImGui::TextUnformatted("still drawn");
            ImGui::End();
        };
        harness.frame(draw); // a new window fits itself to its content before it shows
        cv::Mat shot = harness.capture(draw);
        test::GuiHarness::save_screenshot(shot, std::string("unusable_font_") + c.broken);
        // More than 100 pixels in the window's corner region must differ from the background taken
        // near the image's bottom-right, proving the text was drawn.
        EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(10, 10, 200, 60),
                                            shot.at<cv::Vec3b>(shot.rows - 5, shot.cols - 5)),
                  100);
        EXPECT_NE(fonts.h1, nullptr);
    }
}

// enable_viewports is ignored: ConfigFlags still holds only keyboard navigation, and one log line
// says so.
TEST_F(ImguiUtils, ViewportsCannotBeHadAndSaySo) {
    GuiSettings settings = share_settings(share_.path());
    settings.enable_viewports = true;
    test::DefaultLogCapture log;
    test::GuiHarness harness("client", settings);
    EXPECT_EQ(ImGui::GetIO().ConfigFlags, ImGuiConfigFlags_NavEnableKeyboard);
    EXPECT_EQ(log.count("enable_viewports is ignored"), 1) << log.text();
}

// The icon is read back from the X11 window. The dark blue tile matching (20, 35, 70, 255) exactly
// shows the channels arrive in RGBA order.
TEST_F(ImguiUtils, TheWindowIconReachesTheWindowInRgbaOrder) {
    test::GuiHarness harness("server", share_settings(share_.path()));
    cv::Mat icon = test::x11_window_icon(harness.window());
    ASSERT_FALSE(icon.empty());
    EXPECT_EQ(icon.at<cv::Vec4b>(0, 0)[3], 0);                                   // a transparent corner
    EXPECT_EQ(icon.at<cv::Vec4b>(icon.rows - 6, 5), cv::Vec4b(20, 35, 70, 255)); // the dark blue tile
}

// An unusable font size, such as zero, negative, NaN or 1e6, falls back to 13 on its own. An
// unusable width or height, such as zero, negative or 100000, resets both to 1200x800. For
// example, {0, 0, 400} yields 1200x800 even though 400 alone was valid.
TEST_F(ImguiUtils, SizesTheGuiCannotTakeFallBackToTheDefaults) {
    struct Case {
        float font_size;
        int width;
        int height;
        float expected_font_size;
        int expected_width;
        int expected_height;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {20.0f, 500, 400, 20.0f, 500, 400},   {0.0f, 0, 400, 13.0f, 1200, 800},  {-5.0f, 500, -1, 13.0f, 1200, 800},
        {nan, 100000, 400, 13.0f, 1200, 800}, {1e6f, 500, 400, 13.0f, 500, 400},
    };
    write_program_fonts(share_.path());
    for (const Case &c : cases) {
        GuiSettings settings = share_settings(share_.path());
        settings.font_size = c.font_size;
        settings.server_width = c.width;
        settings.server_height = c.height;
        test::DefaultLogCapture log;
        test::GuiHarness harness("server", settings);
        harness.frame([] {});
        int width = 0;
        int height = 0;
        glfwGetWindowSize(harness.window(), &width, &height);
        EXPECT_EQ(width, c.expected_width) << c.width;
        EXPECT_EQ(height, c.expected_height) << c.height;
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), c.expected_font_size) << c.font_size;
    }
}

// The red channel of the window background decides the case: below 0.5 for dark, above for light.
TEST_F(ImguiUtils, DarkOrLightStyleFromTheSettings) {
    for (bool dark : {true, false}) {
        GuiSettings settings = share_settings(share_.path());
        settings.enable_dark_mode = dark;
        test::GuiHarness harness("client", settings);
        float background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x;
        EXPECT_EQ(background < 0.5f, dark);
    }
}

} // namespace
} // namespace zelvane
