// Splitting a built-in guide into how-to sections, and drawing them.
#include "zelvane/common/gui/help_sections.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

namespace zelvane {
namespace {

// Plain copy of one entry of the YAML sequence that build_help_sections returns.
struct Section {
    std::string heading;
    std::string body;
};

class HelpSections : public ::testing::Test {
protected:
    // Converts the YAML result into Sections. Every entry must carry string "heading" and "body"
    // fields, because yaml-cpp's as<std::string>() throws on a missing or non-scalar node.
    std::vector<Section> split(const std::string &guide) {
        YAML::Node node = build_help_sections(guide, logger_);
        EXPECT_TRUE(node.IsSequence());
        std::vector<Section> sections;
        for (const YAML::Node &entry : node) {
            sections.push_back({entry["heading"].as<std::string>(), entry["body"].as<std::string>()});
        }
        return sections;
    }

    std::ostringstream log_;
    // A logger writing "level: message" lines into log_, so tests can compare the exact error
    // text. log_ is declared first, so it exists when this initializer runs.
    std::shared_ptr<spdlog::logger> logger_ = [this] {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log_);
        sink->set_pattern("%l: %v");
        return std::make_shared<spdlog::logger>("help", sink);
    }();
};

// A failed ASSERT_EQ here returns only from this helper; the calling test goes on.
void expect_sections(const std::vector<Section> &actual, const std::vector<Section> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].heading, expected[i].heading) << i;
        EXPECT_EQ(actual[i].body, expected[i].body) << i;
    }
}

TEST_F(HelpSections, LevelsIndentHeadingsAndBodiesAreTrimmed) {
    // Leading blank lines and whitespace before the first '#' are skipped. Trailing spaces and
    // "\r" are trimmed from headings and bodies.
    const std::string guide = "\n \t# Quick Start\n\n1. open\n2. click\n\n"
                              "## Local  \r\nfolders\n"
                              "### Raw Data Processors\n"
                              "#### Natural Audio\r\n  listen  \n"
                              "# Zelvane Explorer\nwhat it opens";
    // A heading at level n gets 2 * (n - 1) leading spaces and the suffix "##howto". For example,
    // "### Raw Data Processors" gets four spaces. A heading directly followed by another heading
    // has an empty body.
    expect_sections(split(guide), {{"Quick Start##howto", "1. open\n2. click"},
                                   {"  Local##howto", "folders"},
                                   {"    Raw Data Processors##howto", ""},
                                   {"      Natural Audio##howto", "listen"},
                                   {"Zelvane Explorer##howto", "what it opens"}});
    // A well-formed guide logs nothing.
    EXPECT_EQ(log_.str(), "");
}

TEST_F(HelpSections, AHashInsideABodyStartsTheNextHeadingSearch) {
    // A body ends at the next '#' wherever it occurs, not only at the start of a line. "#general"
    // opens a level-one heading whose text begins one character after the hash, so its 'g' is
    // lost.
    expect_sections(split("# One\nuse channel #general for help\nmore\n"),
                    {{"One##howto", "use channel"}, {"eneral for help##howto", "more"}});
}

TEST_F(HelpSections, ASkippedLevelEndsTheListWithAnError) {
    // A jump from level 1 to level 3 logs an error and stops the list. Sections before the jump
    // stay; everything after it is dropped, even the valid "# Four".
    expect_sections(split("# One\nbody\n### Three\nlost\n# Four\nlost too\n"), {{"One##howto", "body"}});
    EXPECT_EQ(log_.str(), "error: Invalid usage info section depth: 3\n");
}

TEST_F(HelpSections, AGuideThatDoesNotStartAtLevelOneHasNoSections) {
    // A guide opening at level 2 yields nothing and logs the depth. Text before the first heading
    // yields nothing without an error. A lone "#" yields one section with an empty heading.
    expect_sections(split("## Two\nbody\n"), {});
    EXPECT_EQ(log_.str(), "error: Invalid usage info section depth: 2\n");
    log_.str("");
    expect_sections(split("plain text\n# Heading\n"), {});
    expect_sections(split(""), {});
    expect_sections(split("#"), {{"##howto", ""}});
    EXPECT_EQ(log_.str(), "");
}

TEST_F(HelpSections, OpenSectionsShowTheirBodies) {
    test::TempDir share;
    test::GuiHarness harness("client", test::program_font_settings(share.path()));
    YAML::Node sections = build_help_sections("# First\nfirst body\n# Second\nsecond body\n", logger_);
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("howto", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        show_help_sections(sections);
        ImGui::End();
    };
    float closed_height = 0;
    harness.frame([&] {
        draw();
        // The height of the two headers while both are closed, measured with the same font inside
        // the frame.
        closed_height = ImGui::GetFrameHeightWithSpacing() * 2;
    });
    // A click at this point opens the first header.
    harness.click(60, 18, draw); // opens "First"
    cv::Mat shot = harness.capture(draw);
    test::GuiHarness::save_screenshot(shot, "help_sections");
    // Sampled near the bottom-right corner of the 400x300 window, below both headers.
    const cv::Vec3b background = shot.at<cv::Vec3b>(290, 390);
    // The body line lies between the two headers, where nothing is drawn while both are closed.
    const int body_y = static_cast<int>(8 + closed_height / 2 + 2);
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(10, body_y, 200, 14), background), 50);
}

} // namespace
} // namespace zelvane
