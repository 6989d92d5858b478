// The Explorer's help, About, agreement and start-up windows under a real GUI.
#include "zelvane/client/app/explorer_info_windows.h"

#include "zelvane/client/app/add_backend_wizard.h"
#include "zelvane/client/app/explorer_guide.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/config.h"
#include "zelvane/common/eula.h"
#include "zelvane/common/gui/aws_login.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/loggers.h"

#include "support/gui_harness.h"
#include "support/share_dir_fixture.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

namespace zelvane {
namespace {

class ExplorerInfoWindowsTest : public test::ShareDirFixture {
protected:
    // Loggers are rebuilt and the configuration created before the windows and wizard, and
    // TearDown undoes this in reverse, so each test starts from fresh shared state; clearing the
    // item rects drops rectangles noted by earlier tests.
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        Config::create_instance();
        clear_item_rects();
        windows = std::make_unique<ExplorerInfoWindows>();
        wizard = std::make_unique<AddBackendWizard>(mutex, backends);
    }
    void TearDown() override {
        wizard.reset();
        windows.reset();
        Config::release_instance();
        clear_loggers();
    }
    // Clicks the item last noted under name: hover, press and release each get their own frame so
    // the GUI sees them as separate events, and a missing rectangle fails the test.
    void click_shell(const std::string &name, const GuiShell::Hooks &hooks) {
        const auto rect = noted_item_rect(name);
        ASSERT_TRUE(rect.has_value()) << name;
        harness.move_mouse(rect->center_x(), rect->center_y());
        harness.shell_frame(hooks);
        harness.press();
        harness.shell_frame(hooks);
        harness.release();
        harness.shell_frame(hooks);
    }
    // Three frames are captured and only the last is kept and saved, so the shot shows the layout
    // after it has settled.
    cv::Mat shot_of(const std::string &name, const GuiShell::Hooks &hooks) {
        cv::Mat shot;
        for (int i = 0; i < 3; ++i) {
            shot = harness.capture_shell(hooks);
        }
        test::GuiHarness::save_screenshot(shot, name);
        return shot;
    }

    test::TempDir fonts;
    // Declared after fonts, so the font directory exists when the harness is built from its path.
    test::GuiHarness harness{"client", test::program_font_settings(fonts.path())};
    std::unique_ptr<ExplorerInfoWindows> windows;
    // mutex and backends are declared before wizard, so they already exist when SetUp hands them
    // to it.
    std::mutex mutex;
    BackendMap backends;
    std::unique_ptr<AddBackendWizard> wizard;
};

TEST_F(ExplorerInfoWindowsTest, GuideSplitsIntoFourteenIndentedSections) {
    const YAML::Node &sections = windows->how_to_sections();
    ASSERT_EQ(sections.size(), 14u);
    const struct {
        size_t index;
        const char *heading;
    } cases[] = {{0, "Quick Start##howto"},          {2, "Backends##howto"},
                 {3, "  Zelvane Public##howto"},     {11, "    Raw Data Processors##howto"},
                 {12, "      Natural Audio##howto"}, {13, "      No-op to File##howto"}};
    for (const auto &c : cases) {
        EXPECT_EQ(sections[c.index]["heading"].as<std::string>(), c.heading);
    }
    EXPECT_EQ(sections[11]["body"].as<std::string>(), "");
    EXPECT_NE(sections[0]["body"].as<std::string>().find("Tag tool"), std::string::npos);
}

TEST_F(ExplorerInfoWindowsTest, HowToAndAboutOpenFromTheirFlagsAndTheHeaderIsBuiltOnce) {
    bool how_to = true;
    bool about = false;
    GuiShell::Hooks hooks;
    hooks.windows = [&] {
        windows->show_how_to(how_to);
        windows->show_about(about);
    };
    hooks.content = [] {};
    hooks.config_errors = [] { return std::string(); };
    const cv::Mat how_to_shot = shot_of("explorer_how_to", hooks);
    // The popup covers the host window with its sections.
    EXPECT_GT(test::count_pixels_unlike(how_to_shot, cv::Rect(0, 0, 800, 600), how_to_shot.at<cv::Vec3b>(599, 799)),
              500);
    // Clicking OK clears the how-to flag the popup was shown with.
    click_shell("OK", hooks);
    EXPECT_FALSE(how_to);

    // No About frame has run yet, so the header has not been built.
    EXPECT_TRUE(windows->about_header().empty());
    about = true;
    shot_of("explorer_about", hooks);
    const std::string header = windows->about_header();
    EXPECT_EQ(header, "# Zelvane Explorer\nVersion: 2.3.0\nDate: 2026-02-22\n\n");
    // Its address is kept so that, after About is closed and shown again, the same string object
    // with the same text proves the header was not rebuilt.
    const std::string *first = &windows->about_header();
    about = false;
    harness.capture_shell(hooks);
    about = true;
    harness.capture_shell(hooks);
    EXPECT_EQ(&windows->about_header(), first);
    EXPECT_EQ(windows->about_header(), header);
}

// Declining asks the shell to close and writes an accepted entry to the agreement file whose value
// is not 1.
TEST_F(ExplorerInfoWindowsTest, DeclineStoresTheRefusalAndClosesTheWindow) {
    Eula eula(Config::snapshot()->share_path);
    GuiShell::Hooks hooks;
    hooks.windows = [] {};
    hooks.content = [&] { windows->show_eula(eula, harness.shell()); };
    hooks.config_errors = [] { return std::string(); };
    shot_of("explorer_eula", hooks);
    click_shell("Decline", hooks);
    EXPECT_TRUE(harness.shell().should_close());
    EXPECT_FALSE(eula.explorer_accepted());
    // The file is read straight from the share directory, so the check does not depend on the Eula
    // object's memory.
    std::ifstream file(std::filesystem::path(Config::snapshot()->share_path) / Eula::EXPLORER_FILE);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("accepted"), std::string::npos);
    EXPECT_EQ(text.find("accepted: 1"), std::string::npos);
}

TEST_F(ExplorerInfoWindowsTest, AcceptStoresTheAgreement) {
    Eula eula(Config::snapshot()->share_path);
    GuiShell::Hooks hooks;
    hooks.windows = [] {};
    hooks.content = [&] { windows->show_eula(eula, harness.shell()); };
    hooks.config_errors = [] { return std::string(); };
    shot_of("explorer_eula_accept", hooks);
    click_shell("Accept", hooks);
    EXPECT_TRUE(eula.explorer_accepted());
    // A fresh Eula read from the same share directory also reports acceptance, so it was written
    // to disk; unlike Decline, the shell stays open.
    EXPECT_TRUE(Eula(Config::snapshot()->share_path).explorer_accepted());
    EXPECT_FALSE(harness.shell().should_close());
}

// Until a public backend is requested the wizard has no page; after the request and a frame, the
// pane reports it and opens an AWS login page in the wizard.
TEST_F(ExplorerInfoWindowsTest, StartUpPaneOpensThePublicLoginWhenAsked) {
    StartupPane pane(*wizard);
    GuiShell::Hooks hooks;
    hooks.windows = [] {};
    hooks.content = [&] { pane.show("Initializing local backend default..."); };
    hooks.config_errors = [] { return std::string(); };
    shot_of("explorer_startup", hooks);
    EXPECT_FALSE(pane.public_backend_requested());
    EXPECT_FALSE(wizard->has_page());

    request_public_backend();
    shot_of("explorer_startup_public_login", hooks);
    EXPECT_TRUE(pane.public_backend_requested());
    // The pending request was already taken during the frame, so nothing is left to take.
    EXPECT_FALSE(take_public_backend_request());
    EXPECT_NE(std::dynamic_pointer_cast<AwsLogin>(wizard->page()), nullptr);
    // The login page is drawn in the popup: its "Next" and "Cancel" are there.
    EXPECT_TRUE(noted_item_rect("Next").has_value());
}

} // namespace
} // namespace zelvane
