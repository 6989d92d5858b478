// The Explorer's add-backend wizard and settings window, bound to its application object.
#include "zelvane/client/app/client_windows.h"

#include "zelvane/client/app/client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/frontend/spectral_portal.h"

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
    std::lock_guard lock(client.portals_mutex());
    for (const auto &[collect_id, portal] : client.portals()) {
        portal->reload_config();
    }
}

std::vector<std::string> ClientWindows::portals_of_backend(const std::string &backend_name) {
    std::vector<std::string> collect_ids;
    std::lock_guard lock(client.portals_mutex());
    for (const auto &[collect_id, portal] : client.portals()) {
        const auto backend = portal->get_backend_client();
        if (backend && backend->get_name() == backend_name) {
            collect_ids.push_back(collect_id);
        }
    }
    return collect_ids;
}

void ClientWindows::close_portal(const std::string &collect_id) {
    std::shared_ptr<SpectralPortal> closed;
    {
        std::lock_guard lock(client.portals_mutex());
        const auto found = client.portals().find(collect_id);
        if (found == client.portals().end()) {
            return;
        }
        closed = found->second;
        client.portals().erase(found);
    }
    // The portal's own backend, which may already be gone from the backend map.
    if (const auto backend = closed->get_backend_client()) {
        backend->forget_collection(collect_id);
    }
    // The portal stops and joins its workers here, outside the map's lock.
    closed.reset();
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
