// The Explorer's add-backend wizard and settings window, bound to its application object.
#include "zelvane/client/app/client_windows.h"

#include "zelvane/client/app/client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"

#include <imgui.h>

namespace zelvane {

ClientWindows::ClientWindows(Client &client, CloudSettings cloud)
    : client(client),
      add_backend_wizard([&client](const std::shared_ptr<BaseBackendClient> &backend) { client.add_backend(backend); },
                         std::move(cloud)),
      settings_window(*this, add_backend_wizard, client.test_tone()) {}

void ClientWindows::show_settings() {
    settings_window.show(client.shell().menus().show_settings);
}

bool ClientWindows::show_public_login() {
    if (public_login_frame == ImGui::GetFrameCount()) {
        return public_login_requested;
    }
    public_login_frame = ImGui::GetFrameCount();
    // The request is taken only when the wizard's turn has come: a page in progress in the settings' wizard (the same
    // wizard) is not replaced under the user's hands.
    const bool wanted = public_login_open || zel_backend().start_public_backend.load();
    if (!client.popups().turn("add backend", wanted)) {
        return public_login_requested;
    }
    if (!public_login_open && take_public_backend_request()) {
        add_backend_wizard.start_public_login();
        public_login_requested = true;
        public_login_open = true;
    }
    if (public_login_open) {
        const std::string title = AddBackendWizard::popup_title();
        ImGui::OpenPopup(title.c_str());
        add_backend_wizard.draw_popup();
        public_login_open = ImGui::IsPopupOpen(title.c_str());
    }
    return public_login_requested;
}

void ClientWindows::reload_portal_configs() {
    client.portals().reload_config();
}

std::vector<std::string> ClientWindows::portals_of_backend(const std::string &backend_name) {
    return client.portals().portals_using_backend(backend_name);
}

void ClientWindows::close_portal(const std::string &collect_id) {
    client.portals().close_portal(collect_id);
}

void ClientWindows::start_init_backends() {
    client.startup_threads().request_settings_run();
}

bool ClientWindows::init_backends_busy() {
    // A run that waits for the public backend's login needs this window closed: the login page waits behind it.
    return client.startup_threads().settings_run_pending() && !client.is_awaiting_public_backend();
}

bool ClientWindows::remove_backend(const std::string &key) {
    return client.remove_backend(key);
}

BackendMap ClientWindows::registered_backends() {
    return client.backends_snapshot();
}

} // namespace zelvane
