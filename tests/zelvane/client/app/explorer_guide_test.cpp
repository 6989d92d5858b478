// The Explorer's built-in guide: its sections as the how-to window shows them.
#include "zelvane/client/app/explorer_guide.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/help_sections.h"
#include "zelvane/common/gui/info_windows.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {
namespace {

// Parses the guide text into sections with a logger whose sink discards everything, so parse
// messages never reach the test output.
YAML::Node guide_sections() {
    return build_help_sections(explorer_guide_text(), std::make_shared<spdlog::logger>(
                                                          "guide", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

// Each deeper level adds two spaces before the heading, and the ##howto suffix gives each heading
// its own ImGui id; section 11 is a heading with an empty body.
TEST(ExplorerGuide, SplitsIntoFourteenIndentedSections) {
    const YAML::Node sections = guide_sections();
    ASSERT_EQ(sections.size(), 14u);
    const struct {
        size_t index;
        const char *heading;
    } cases[] = {{0, "Quick Start##howto"},          {2, "Backends##howto"},
                 {3, "  Zelvane Public##howto"},     {6, "  List of Active Backends##howto"},
                 {7, "Spectral Portals##howto"},     {11, "    Raw Data Processors##howto"},
                 {12, "      Natural Audio##howto"}, {13, "      No-op to File##howto"}};
    for (const auto &c : cases) {
        EXPECT_EQ(sections[c.index]["heading"].as<std::string>(), c.heading);
    }
    EXPECT_EQ(sections[11]["body"].as<std::string>(), "");
    EXPECT_NE(sections[0]["body"].as<std::string>().find("Tag tool"), std::string::npos);
    EXPECT_NE(sections[5]["body"].as<std::string>().find("CA"), std::string::npos);
}

TEST(ExplorerGuide, HowToWindowShowsTheSections) {
    test::TempDir fonts;
    test::GuiHarness harness("client", test::program_font_settings(fonts.path()));
    const YAML::Node sections = guide_sections();
    bool open = true;
    cv::Mat shot;
    // Only the last of three captures is kept, so the shot shows the popup after the earlier
    // frames have laid it out.
    for (int i = 0; i < 3; ++i) {
        shot = harness.capture([&] { show_how_to(open, sections, "How to use", "OK"); });
    }
    test::GuiHarness::save_screenshot(shot, "explorer_how_to");
    // Nothing was clicked, so the window's open flag is still set.
    EXPECT_TRUE(open);
    // More than 500 pixels unlike the bottom-right corner pixel of the 800 by 600 area means the
    // sections were drawn over the background.
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(0, 0, 800, 600), shot.at<cv::Vec3b>(599, 799)), 500);
}

} // namespace
} // namespace zelvane
