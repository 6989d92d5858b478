// The local data directory page.
#include "zelvane/client/app/local_login.h"

#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_credentials.h"
#include "zelvane/client/backends/login_checks.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/local_backend_config.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <cstring>

namespace zelvane {
namespace {

// Uses the same truncating copy as the HTTP page, for any fixed char array. It writes at most N-1
// characters and always terminates the array.
template <size_t N> void set_text(char (&field)[N], const std::string &text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Clears only the three texts. check_data_hash keeps its last value, unlike
// HttpLoginFields::reset, which restores every field.
void clear_texts(LocalLoginFields &fields) {
    fields.name[0] = '\0';
    fields.directory[0] = '\0';
    fields.error[0] = '\0';
}

} // namespace

LocalLoginFields &local_login_fields() {
    static LocalLoginFields fields;
    return fields;
}

LocalLogin::LocalLogin() : logger(get_child_logger("LocalLogin", "")) {}

// Checks the name against a snapshot of the installed configuration taken at the time of the call.
std::string LocalLogin::validate_backend_name(const std::string &name) const {
    return zelvane::validate_backend_name(name, *Config::snapshot());
}

void LocalLogin::render() {
    auto &fields = local_login_fields();
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();
    ImGui::InputText("Name", fields.name, sizeof(fields.name));
    help_marker("Directory where .zlc, .zlm and .zls files are stored. This is typically the 'public' directory inside "
                "the <server.data_directory> listed in the server config YAML file.");
    ImGui::SameLine();
    ImGui::InputText("Local Directory", fields.directory, sizeof(fields.directory));
    ImGui::SameLine();
    if (ImGui::Button("Browse"))
        directory_browser.open();
    if (fields.error[0] != '\0')
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", fields.error);
    directory_browser.display();
    // A folder picked in the browser replaces the typed directory, truncated to 1023 characters.
    // Clearing the selection stops it from overwriting later typing on the next frame.
    if (directory_browser.has_selected()) {
        set_text(fields.directory, directory_browser.get_selected().string());
        directory_browser.clear_selected();
    }
    draw_check_data_hashes(fields.check_data_hash, true);
    ImGui::Separator();
    draw_next_and_cancel(fields.error);
}

// The directory is checked only once the name passes, so at most one message shows at a time. On
// any error nothing is created and backend_node stays as it was.
void LocalLogin::press_next() {
    auto &fields = local_login_fields();
    logger->debug("Next. length input: {}", std::strlen(fields.directory));
    std::string error = validate_backend_name(fields.name);
    if (error.empty())
        error = check_local_directory(fields.directory);
    if (!error.empty()) {
        set_text(fields.error, error);
        return;
    }
    authenticator = std::make_shared<LocalAuthenticator>(fields.name);
    const LocalBackendConfig entry(fields.name, fields.directory, fields.check_data_hash);
    backend_node = entry.to_yaml();
    authenticator->login(LocalCredentials(), backend_node);
    // Clears the texts after the login so the page opens empty next time. backend_node keeps the
    // new entry.
    clear_texts(fields);
}

void LocalLogin::press_cancel() {
    BaseLogin::press_cancel();
    clear_texts(local_login_fields());
}

} // namespace zelvane
