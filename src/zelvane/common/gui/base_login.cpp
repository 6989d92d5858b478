// What the login pages share: the hash-check box and the two buttons.
#include "zelvane/common/gui/base_login.h"

#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/widgets.h"

#include "zelvane/common/base/base_authenticator.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

namespace zelvane {

// Maps the authenticator's state to the caller's next step. Only LOGGING_IN and LOGIN_FAILED draw
// anything, so a LOGGED_IN frame leaves nothing on screen.
LoginProgress show_login_progress(const BaseAuthenticator &authenticator, spdlog::logger &logger) {
    switch (authenticator.get_login_state()) {
    case LOGGING_IN:
        ImGui::Text("%c Logging in...", spinner_char());
        return LoginProgress::WAITING;
    case LOGGED_IN:
        return LoginProgress::LOGGED_IN;
    case LOGIN_FAILED:
        ImGui::TextUnformatted("Sorry, login failed. Please check your network connection and try again.");
        // Until "OK" is pressed, the failure text stays and the caller keeps waiting.
        return noted_button("OK") ? LoginProgress::DISMISSED : LoginProgress::WAITING;
    default:
        logger.critical("Unknown login state");
        return LoginProgress::WAITING;
    }
}

void BaseLogin::press_cancel() {
    cancelled = true;
    // Closes the wizard's popup; does nothing outside one.
    if (ImGui::GetCurrentContext() != nullptr)
        ImGui::CloseCurrentPopup();
}

void BaseLogin::draw_check_data_hashes(bool &flag, bool editable) {
    // BeginDisabled(!editable) always pairs with the EndDisabled below; when editable is true,
    // nothing is greyed.
    ImGui::BeginDisabled(!editable);
    ImGui::Checkbox("Check Data Hashes", &flag);
    ImGui::EndDisabled();
    ImGui::SameLine();
    help_marker("If checked, this application will validate the hashes of all data/files before using them. This "
                "includes the .zlc, .zlm, .iqm, .zls and .iqs files.");
}

void BaseLogin::draw_next_and_cancel(const char *error) {
    if (noted_button("Next")) {
        // press_next runs before `error` is read, so a message the page writes into that buffer
        // during this call already stops the frame here.
        press_next();
        // An empty string counts as no error, just like null.
        if (error != nullptr && error[0] != '\0')
            return;
    }
    ImGui::SameLine();
    if (noted_button("Cancel"))
        press_cancel();
}

} // namespace zelvane
