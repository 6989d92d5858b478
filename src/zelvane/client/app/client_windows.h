// The Explorer's add-backend wizard and settings window, bound to its application object.
#pragma once

#include "zelvane/client/app/add_backend_wizard.h"
#include "zelvane/client/app/settings_window.h"
#include "zelvane/common/cloud/cloud_settings.h"

#include <string>
#include <vector>

namespace zelvane {

class Client;

// GUI thread only. The application draws show_settings with the other optional windows every frame, and
// show_public_login wherever a pending request for the public backend must open the wizard (the start-up pane and
// the backend tabs).
class ClientWindows : public SettingsHost {
public:
    explicit ClientWindows(Client &client, CloudSettings cloud = {});

    // The "Configuration" popup while the "View/Edit Configuration" flag is set.
    void show_settings();
    // Opens the wizard at the public backend's login page when that was asked for and it is the wizard's turn among
    // the main window's popups, and draws the wizard's popup while it is open. True once a request was taken (for the
    // program's lifetime), so that the start-up pane can ask for the login. Draws once per frame.
    bool show_public_login();

    AddBackendWizard &wizard() { return add_backend_wizard; }
    SettingsWindow &settings() { return settings_window; }

    // SettingsHost, over the application's views, backends and start-up runs.
    void reload_portal_configs() override;
    std::vector<std::string> portals_of_backend(const std::string &backend_name) override;
    void close_portal(const std::string &collect_id) override;
    void start_init_backends() override;
    bool init_backends_busy() override;
    bool remove_backend(const std::string &key) override;
    BackendMap registered_backends() override;

private:
    Client &client;
    AddBackendWizard add_backend_wizard;
    SettingsWindow settings_window;
    bool public_login_requested = false;
    bool public_login_open = false; // the wizard's popup at the main window's level
    int public_login_frame = -1;    // the frame that last drew it
};

} // namespace zelvane
