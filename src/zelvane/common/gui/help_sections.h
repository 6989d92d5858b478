// The collapsible sections of the how-to windows, split from a built-in Markdown guide.
// Threads: `build_help_sections` is a function of its arguments (any thread); `show_help_sections` draws: GUI thread
// only.
#pragma once

#include <memory>
#include <string_view>

namespace YAML {
class Node;
}
namespace spdlog {
class logger;
}

namespace zelvane {

// Splits a guide into a YAML sequence of maps {"heading", "body"}. Each heading line ("#" marks, one character,
// the title) becomes a heading indented by two spaces per level below the first, with the hidden suffix "##howto"
// that keeps equal titles apart; the body is the text up to the next '#' anywhere, trimmed. A heading that skips
// a level logs "Invalid usage info section depth: {}" (error) on `logger` and ends the list there.
YAML::Node build_help_sections(std::string_view guide, const std::shared_ptr<spdlog::logger> &logger);

// Draws the sections as collapsing headers with bullets, each open one with its body as Markdown.
void show_help_sections(const YAML::Node &sections);

} // namespace zelvane
