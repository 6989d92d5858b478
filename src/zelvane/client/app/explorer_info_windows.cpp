// The Explorer's help windows, its agreement pane and its start-up pane.
#include "zelvane/client/app/explorer_info_windows.h"

#include "zelvane/client/app/add_backend_wizard.h"
#include "zelvane/client/app/explorer_guide.h"
#include "zelvane/common/config.h"
#include "zelvane/common/eula.h"
#include "zelvane/common/gui/gui_shell.h"
#include "zelvane/common/gui/help_sections.h"
#include "zelvane/common/gui/info_windows.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/strings.h"

#include <fmt/format.h>
#include <imgui.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {

namespace {

// Reads the strings through the installed configuration on every call, so the texts follow a
// reloaded configuration. The pointer is dereferenced without a check, so the configuration must
// hold strings before any of these windows is built or drawn.
const Strings &strings() {
    return *Config::config_struct()->strings;
}

void centred_text(const std::string &text) {
    center_text_cursor(text.c_str());
    ImGui::TextUnformatted(text.c_str());
}

} // namespace

// The logger must be initialised before the sections, because build_help_sections receives it.
// That works only because `logger` is declared before `sections` and `about` in the class. The
// guide is parsed here once, not per frame.
ExplorerInfoWindows::ExplorerInfoWindows()
    : logger(get_logger("Client")),
      sections(std::make_unique<YAML::Node>(build_help_sections(explorer_guide_text(), logger))),
      about(std::make_unique<AboutWindow>(strings().explorer_title)) {}

ExplorerInfoWindows::~ExplorerInfoWindows() = default;

void ExplorerInfoWindows::show_how_to(bool &open) {
    zelvane::show_how_to(open, *sections, strings().how_to_use_title, strings().ok_button);
}

void ExplorerInfoWindows::show_about(bool &open) {
    about->show(open, strings().about_title);
}

const std::string &ExplorerInfoWindows::about_header() const {
    return about->header();
}

// Only ACCEPT and DECLINE store a choice. NONE leaves the flag as it is, so the pane is drawn
// again next frame. On DECLINE the flag is stored before the close request.
void ExplorerInfoWindows::show_eula(Eula &eula, GuiShell &shell) {
    const Strings &texts = strings();
    switch (zelvane::show_eula(texts.eula_prompt, texts.accept_button, texts.decline_button)) {
    case EulaChoice::ACCEPT:
        eula.set_explorer_accepted(true);
        break;
    case EulaChoice::DECLINE:
        eula.set_explorer_accepted(false);
        shell.request_close();
        break;
    case EulaChoice::NONE:
        break;
    }
}

// Called every frame. Once the wizard reports a public-backend request, `requested` latches true.
// After that, the login line keeps showing even when the wizard popup is closed.
void StartupPane::show(const std::string &status_text) {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
    centred_text(fmt::format("{} Starting up...", spinner_char()));
    centred_text(status_text);
    if (wizard.open_if_public_backend_requested()) {
        requested = true;
    }
    wizard.draw_popup();
    if (requested) {
        ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
        centred_text("Please login to the Zelvane backend to verify data integrity of collections");
    }
}

} // namespace zelvane
