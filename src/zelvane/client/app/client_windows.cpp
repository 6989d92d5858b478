// The Explorer's add-backend wizard and settings window, bound to its application object.
#include "zelvane/client/app/client_windows.h"

#include "zelvane/client/app/client.h"
#include "zelvane/client/backends/base_backend_client.h"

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
    if (add_backend_wizard.open_if_public_backend_requested()) {
        public_login_requested = true;
    }
    add_backend_wizard.draw_popup();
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
    // Raised before the run is asked for: the run lowers it when it ends.
    client.reinitializing_popup = true;
    client.request_init_backends();
}

bool ClientWindows::init_backends_busy() {
    return client.reinitializing_popup.load();
}

bool ClientWindows::remove_backend(const std::string &key) {
    return client.remove_backend(key);
}

} // namespace zelvane
