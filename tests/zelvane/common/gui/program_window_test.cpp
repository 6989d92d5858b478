// A program's window from the installed configuration: fonts, the configuration-error gate, the stored size.
#include "zelvane/common/gui/program_window.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/embedded_fonts.h"
#include "zelvane/common/gui/imgui_utils.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Each test points ZELVANE_SHARE at its own temporary directory, so the configuration and fonts
// are read from and written there.
class ProgramWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The display is set up before any logger or window.
        test::shared_xvfb();
        // Loggers are cleared, the engine's names registered, then created, in that order.
        // TearDown clears them again for the next test.
        clear_loggers();
        engine_logger_names();
        create_loggers();
        setenv("ZELVANE_SHARE", share_.path().c_str(), 1);
    }

    void TearDown() override {
        // The configuration instance is released, so the next test's create_instance reads its own
        // directory.
        Config::release_instance();
        unsetenv("ZELVANE_SHARE");
        clear_loggers();
    }

    // Frames of the program's own main loop, driven by the harness (with input and screenshots).
    void frames(ProgramWindow &window, int count) {
        // The harness wraps the program's existing window instead of opening one.
        test::GuiHarness harness(window.window());
        for (int i = 0; i < count; ++i) {
            // The stored size is read anew each frame, so a size stored during one frame is what
            // the next frame gets.
            FramebufferSize stored = window.stored_size();
            harness.shell_frame(window.hooks(), &stored);
        }
    }

    cv::Mat screenshot(ProgramWindow &window, const std::string &name) {
        test::GuiHarness harness(window.window());
        FramebufferSize stored = window.stored_size();
        harness.shell_frame(window.hooks(), &stored);
        cv::Mat shot = harness.capture_shell(window.hooks(), &stored);
        test::GuiHarness::save_screenshot(shot, name);
        return shot;
    }

    test::TempDir share_;
};

TEST_F(ProgramWindowTest, TheFontsTheConfigurationWritesAreTheOnesTheGuiLoads) {
    Config::create_instance();
    struct Font {
        const char *name;
        EmbeddedFont embedded;
    };
    // The expected list follows this order, so the GUI must load the files in the same order.
    const Font fonts[] = {{"Cousine-Regular.ttf", EmbeddedFont::COUSINE_REGULAR},
                          {"fa-solid-900.ttf", EmbeddedFont::FA_SOLID},
                          {"fa-regular-400.ttf", EmbeddedFont::FA_REGULAR},
                          {"fa-brands-400.ttf", EmbeddedFont::FA_BRANDS},
                          {"Cousine-Bold.ttf", EmbeddedFont::COUSINE_BOLD}};
    std::vector<fs::path> expected;
    for (const Font &font : fonts) {
        fs::path path = share_ / font.name;
        auto bytes = embedded_font_bytes(font.embedded);
        EXPECT_EQ(test::read_file_bytes(path), std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()))
            << font.name;
        expected.push_back(path);
    }
    ProgramWindow window("client");
    EXPECT_EQ(gui_fonts().loaded_files, expected);
    frames(window, 1);
    // The text font must hold glyph 0xF0C1 itself, not through the fallback glyph.
    EXPECT_NE(gui_fonts().text->FindGlyphNoFallback(0xF0C1), nullptr);
    EXPECT_FLOAT_EQ(gui_fonts().text->FontSize, Config::config_struct()->imgui_font_size);
    screenshot(window, "explorer_window");
}

TEST_F(ProgramWindowTest, ConfigurationErrorsReplaceTheContent) {
    // The YAML is broken, so the configuration reports errors, at least two lines of them.
    test::write_file_bytes(share_ / "zelvane_config.yml", "imgui: [unclosed\n");
    Config::create_instance();
    ASSERT_GE(config_error_text().size(), 2u);
    ProgramWindow window("server");
    int content_frames = 0;
    // The content callback counts its calls. While there are errors it must never run.
    window.set_content([&] { ++content_frames; });
    frames(window, 2);
    EXPECT_EQ(content_frames, 0);
    screenshot(window, "engine_config_errors");
}

TEST_F(ProgramWindowTest, WithoutErrorsTheContentIsDrawn) {
    Config::create_instance();
    ProgramWindow window("server");
    int content_frames = 0;
    window.set_content([&] {
        ++content_frames;
        ImGui::TextUnformatted("content of the program");
    });
    frames(window, 2);
    EXPECT_EQ(content_frames, 2);
    screenshot(window, "engine_window");
}

TEST_F(ProgramWindowTest, ANewWindowSizeIsStoredAndWritten) {
    Config::create_instance();
    ProgramWindow window("server");
    // A fresh configuration gives the server window a stored size of 1200×800.
    EXPECT_EQ(window.stored_size(), (FramebufferSize{1200, 800}));
    // An unchanged size writes nothing.
    const auto written = fs::last_write_time(share_ / "zelvane_config.yml");
    frames(window, 3);
    EXPECT_EQ(fs::last_write_time(share_ / "zelvane_config.yml"), written);
    const std::string before = test::read_file_bytes(share_ / "zelvane_config.yml");
    glfwSetWindowSize(window.window(), 900, 700);
    // The loop tries up to 50 times with 10 ms waits, so the resize event arrives and a frame
    // stores the new size.
    for (int i = 0; i < 50 && window.stored_size().width != 900; ++i) {
        glfwWaitEventsTimeout(0.01);
        frames(window, 1);
    }
    EXPECT_EQ(window.stored_size(), (FramebufferSize{900, 700}));
    const std::string after = test::read_file_bytes(share_ / "zelvane_config.yml");
    EXPECT_NE(before, after);
    EXPECT_NE(after.find("width: 900"), std::string::npos) << after;
    EXPECT_NE(after.find("height: 700"), std::string::npos);
    // Only the server's keys change. The client's stored width stays 1200.
    EXPECT_EQ(Config::config_struct()->client_imgui_display_size_width, 1200); // the Explorer's size stays
}

TEST_F(ProgramWindowTest, WhileTheConfigurationHasErrorsANewSizeLeavesTheFileAlone) {
    // The record in use is the default one, so writing it would replace the user's file, mistake and all.
    const std::string broken = "imgui: [unclosed\nclient:\n  local_backends: [my own list]\n";
    test::write_file_bytes(share_ / "zelvane_config.yml", broken);
    Config::create_instance();
    ASSERT_GE(config_error_text().size(), 2u);
    ProgramWindow window("server");
    glfwSetWindowSize(window.window(), 900, 700);
    int width = 0;
    // The loop waits until the framebuffer is really 900 wide, so the resize has been seen.
    for (int i = 0; i < 50 && width != 900; ++i) {
        glfwWaitEventsTimeout(0.01);
        frames(window, 1);
        glfwGetFramebufferSize(window.window(), &width, nullptr);
    }
    ASSERT_EQ(width, 900);
    // One more frame gives the window its chance to store the size. The file must still match the
    // broken text byte for byte.
    frames(window, 1);
    EXPECT_EQ(test::read_file_bytes(share_ / "zelvane_config.yml"), broken);
}

} // namespace
} // namespace zelvane
