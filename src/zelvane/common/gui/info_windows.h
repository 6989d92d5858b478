// The windows both programs open from "Help" and show before anything else: How to use, About, the end-user
// agreement, and the language choice of the settings windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}
namespace spdlog {
class logger;
}

namespace zelvane {

struct ConfigStruct;

// Modal popup `title` ("How to use") while `open` is set, first sized 45 x 40 font sizes: the sections of
// build_help_sections as collapsing headers, then "OK". The popup's close control and "OK" clear `open`.
void show_how_to(bool &open, const YAML::Node &sections, const std::string &title, const std::string &ok_label);

// The About popup: the program's header, the contact lines, "EULA" and "Open Source Licenses" as collapsing headers,
// and "OK". The header is built the first time the window is drawn and kept.
class AboutWindow {
public:
    explicit AboutWindow(std::string program_title) : program_title(std::move(program_title)) {}

    // Draws nothing while `open` is false; the close control and "OK" clear it.
    void show(bool &open, const std::string &title);
    // Built on the first show; empty before.
    const std::string &header() const { return header_text; }

private:
    std::string program_title;
    std::string header_text;
};

enum class EulaChoice { NONE, ACCEPT, DECLINE };

// The agreement pane inside the host window: the centred `prompt`, the agreement in the bordered region "EULA", and
// the centred buttons "Accept" and "Decline". Returns the button pressed in this frame; the caller stores it.
EulaChoice show_eula(const std::string &prompt, const std::string &accept_label, const std::string &decline_label);

// The combo `label` ("Language") with the single item "English". A choice stores its index in `config.language`,
// rebuilds the text table, logs "Language set to {}" and returns true.
bool show_language(ConfigStruct &config, const std::string &label, const std::shared_ptr<spdlog::logger> &logger);

} // namespace zelvane
