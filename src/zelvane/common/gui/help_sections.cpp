// The collapsible sections of the how-to windows, split from a built-in Markdown guide.
#include "zelvane/common/gui/help_sections.h"

#include "zelvane/common/gui/markdown_renderer.h"

#include <imgui.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace zelvane {

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

// Gives an empty view for all-blank text; otherwise a view into `text`, valid only as long as
// `text` is.
std::string_view trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(BLANKS);
    return text.substr(begin, end - begin + 1);
}

} // namespace

// Reads the guide as a run of headings, each followed by its body, and builds one node per section
// with "heading" and "body". It stops at the first text that does not start with '#', or at a
// heading that jumps a level.
YAML::Node build_help_sections(std::string_view guide, const std::shared_ptr<spdlog::logger> &logger) {
    YAML::Node sections(YAML::NodeType::Sequence);
    std::size_t start = guide.find_first_not_of(BLANKS);
    std::string_view rest = start == std::string_view::npos ? std::string_view() : guide.substr(start);
    std::size_t previous_level = 0;
    // A guide that does not start with '#' after its leading blanks gives an empty sequence.
    while (!rest.empty() && rest.front() == '#') {
        // level is the number of leading '#'; marks that run to the end of the text count them
        // all.
        std::size_t level = rest.find_first_not_of('#');
        if (level == std::string_view::npos) {
            level = rest.size();
        }
        // The depth may rise by one at most. previous_level starts at 0, so the first heading must
        // be level 1, and after "# A" a "### B" logs its level 3 and stops, keeping the sections
        // before it.
        if (level > previous_level + 1) {
            logger->error("Invalid usage info section depth: {}", level);
            break;
        }
        std::size_t line_end = rest.find('\n');
        std::string_view line = rest.substr(0, line_end);
        // The marks and the one character after them (the space of "# Title").
        std::string_view title = line.size() > level + 1 ? line.substr(level + 1) : std::string_view();
        // Two spaces per level below 1 show the nesting in a flat list of headers. For example,
        // "## Setup" gives "  Setup##howto", and the "##" part is hidden from the label.
        std::string heading = std::string(2 * (level - 1), ' ') + std::string(trim(title)) + "##howto";
        rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);

        // The body runs to the next '#' character wherever it stands, not only at the start of a
        // line.
        std::size_t next = rest.find('#');
        std::string_view body = rest.substr(0, next);
        // rest then starts at that '#', so the loop test reads it as the next heading.
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);

        YAML::Node section;
        section["heading"] = heading;
        section["body"] = std::string(trim(body));
        sections.push_back(section);
        previous_level = level;
    }
    return sections;
}

void show_help_sections(const YAML::Node &sections) {
    for (const YAML::Node &section : sections) {
        const std::string heading = section["heading"].as<std::string>();
        // The bullet flag marks each header, and the body is rendered only while its section is
        // expanded.
        if (ImGui::CollapsingHeader(heading.c_str(), ImGuiTreeNodeFlags_Bullet)) {
            render_markdown(section["body"].as<std::string>());
        }
    }
}

} // namespace zelvane
