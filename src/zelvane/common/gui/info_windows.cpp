// The Help windows, the agreement pane and the language choice of both programs.
#include "zelvane/common/gui/info_windows.h"

#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/gui/gui_shell.h"
#include "zelvane/common/gui/help_sections.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/markdown_renderer.h"
#include "zelvane/common/gui/program_texts.h"
#include "zelvane/common/gui/widgets.h"

#include <imgui.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {

// Requested on every frame while `open` is set. ImGuiCond_Once applies the size only when the
// window first appears, so a size the user picks is kept; at font size 13 the first size is 585 x
// 520 pixels.
void show_how_to(bool &open, const YAML::Node &sections, const std::string &title, const std::string &ok_label) {
    if (open) {
        ImGui::OpenPopup(title.c_str());
        const float font = ImGui::GetFontSize();
        ImGui::SetNextWindowSize(ImVec2(45.0f * font, 40.0f * font), ImGuiCond_Once);
    }
    // Passing `open` gives the modal a close control that clears it. EndPopup is called only when
    // BeginPopupModal returned true, as the GUI library requires.
    if (ImGui::BeginPopupModal(title.c_str(), &open)) {
        show_help_sections(sections);
        // The button's rectangle is recorded under its label, so tests can find and click "OK".
        if (noted_button(ok_label.c_str())) {
            open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

void AboutWindow::show(bool &open, const std::string &title) {
    if (open) {
        // An empty header counts as not yet built, so it is made on the first frame the window is
        // open and kept after that.
        if (header_text.empty()) {
            header_text = about_header(program_title);
        }
        ImGui::OpenPopup(title.c_str());
        // Unlike the how-to window, this first size is in fixed pixels, not font sizes.
        ImGui::SetNextWindowSize(ImVec2(300.0f, 400.0f), ImGuiCond_Once);
    }
    if (ImGui::BeginPopupModal(title.c_str(), &open)) {
        render_markdown(header_text);
        render_markdown(contact_text());
        ImGui::Separator();
        // Each body is parsed and drawn only while its header is expanded.
        if (ImGui::CollapsingHeader("EULA")) {
            render_markdown(eula_text());
        }
        if (ImGui::CollapsingHeader("Open Source Licenses")) {
            render_markdown(licenses_text());
        }
        if (noted_button("OK")) {
            open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

EulaChoice show_eula(const std::string &prompt, const std::string &accept_label, const std::string &decline_label) {
    // A blank row one font size high above the prompt.
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
    center_text_cursor(prompt.c_str());
    ImGui::TextUnformatted(prompt.c_str());

    const float h = ImGui::GetTextLineHeightWithSpacing();
    // The spacer height is taken before the region is drawn, and it separates the region from the
    // buttons.
    inset_child("EULA", [] { render_markdown(eula_text()); });

    const ImGuiStyle &style = ImGui::GetStyle();
    const float w1 = ImGui::CalcTextSize(decline_label.c_str()).x;
    const float w2 = ImGui::CalcTextSize(accept_label.c_str()).x;
    // Half of the row space left after both buttons (each label plus two frame paddings) and two
    // item spacings. With 600 available, padding 4, labels 42 and 49 and spacing 8: (600 - 123) /
    // 2 = 238.5.
    const float shift =
        (ImGui::GetContentRegionAvail().x - (4.0f * style.FramePadding.x + w1 + w2 + 2.0f * style.ItemSpacing.x)) /
        2.0f;
    ImGui::Dummy(ImVec2(0.0f, h));
    // When the row is too narrow the shift is negative, and the buttons stay at the left edge.
    if (shift > 0.0f) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
    }
    EulaChoice choice = EulaChoice::NONE;
    if (noted_button(accept_label.c_str())) {
        choice = EulaChoice::ACCEPT;
    }
    ImGui::SameLine();
    // Both buttons are checked in the same frame; were both pressed, the later assignment makes
    // DECLINE the result.
    if (noted_button(decline_label.c_str())) {
        choice = EulaChoice::DECLINE;
    }
    return choice;
}

bool show_language(ConfigStruct &config, const std::string &label, const std::shared_ptr<spdlog::logger> &logger) {
    static const char *const languages[] = {"English"};
    bool changed = false;
    // An index outside the table is shown as item 0 but is not written back unless the user picks
    // an item.
    const int current = config.language >= 0 && config.language < 1 ? config.language : 0;
    if (ImGui::BeginCombo(label.c_str(), languages[current])) {
        for (int i = 0; i < 1; ++i) {
            // Selectable reports a click even on the item already chosen, so picking it again
            // still reloads the strings and returns true.
            if (ImGui::Selectable(languages[i], i == current)) {
                config.language = i;
                config.strings = config.reload_strings();
                // A null logger is allowed; the choice is then stored without a log line.
                if (logger) {
                    logger->info("Language set to {}", languages[i]);
                }
                changed = true;
            }
        }
        ImGui::EndCombo();
    }
    return changed;
}

} // namespace zelvane
