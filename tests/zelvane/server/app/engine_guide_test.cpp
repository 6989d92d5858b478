/*
 * Checks that the Engine's guide text splits into help sections in document order. Each heading is
 * indented two spaces per depth level, carries the ##howto suffix and has a non-empty body. The
 * Server logger is captured so the test can also require that no section was reported with an
 * invalid depth.
 */
#include "zelvane/server/app/engine_guide.h"

#include "support/log_capture.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/gui/help_sections.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {
namespace {

TEST(EngineGuide, SplitsIntoItsSectionsWithTheirDepths) {
    test::ensure_engine_loggers();
    test::LogCapture log({"Server"});
    const YAML::Node sections = build_help_sections(engine_guide_text(), get_logger("Server"));
    const char *const headings[] = {"Quick Start",
                                    "Zelvane Engine",
                                    "  ODA Targets",
                                    "  Configuration",
                                    "  Creating Collections",
                                    "    Configuration Options",
                                    "      Frequency Resolution",
                                    "      Download Only",
                                    "      Enable Raw Data processing",
                                    "      Swap I/Q Input",
                                    "      Invert Channel Order",
                                    "      Limit Number of FFTs",
                                    "      Force Clean",
                                    "    System Info",
                                    "    Status",
                                    "      Abort",
                                    "    Power Considerations",
                                    "      for Windows",
                                    "      for Ubuntu"};
    // Exactly nineteen sections, so a heading added to or dropped from the guide fails here before
    // any heading is compared.
    ASSERT_EQ(sections.size(), std::size(headings));
    for (size_t i = 0; i < std::size(headings); ++i) {
        // Section i must match row i, which checks both the text and the order.
        EXPECT_EQ(sections[i]["heading"].as<std::string>(), std::string(headings[i]) + "##howto");
        EXPECT_FALSE(sections[i]["body"].as<std::string>().empty()) << headings[i];
    }
    EXPECT_FALSE(log.contains("Invalid usage info section depth"));
}

} // namespace
} // namespace zelvane
