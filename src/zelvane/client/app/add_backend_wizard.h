// The add-backend wizard: pick a backend type, fill its login page, and register the logged-in backend.
#pragma once

#include "zelvane/common/cloud/cloud_settings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class BaseLogin;

// The choices of the wizard's first step. These codes are not provider codes.
struct BackendType {
    int code;
    const char *name;
};
enum BackendTypeCode : int { BACKEND_NONE = 0, BACKEND_ZELVANE_PUBLIC = 1, BACKEND_LOCAL = 2, BACKEND_HTTP = 3 };
const std::vector<BackendType> &backend_types();

// GUI thread only, except has_page. The wizard lives in the modal popup "Add Backend", which the settings window, the
// backend tabs and the start-up pane open; they all share this one object, so its first step and its page are the
// same wherever it is drawn.
class AddBackendWizard {
public:
    // Registers a logged-in backend with the application: enters it in the backend map under md5_hex of its name,
    // starts its first query and, for "Zelvane Public", publishes it as the public backend.
    using AddBackend = std::function<void(const std::shared_ptr<BaseBackendClient> &)>;

    // `cloud` names the account of the public backend's login page.
    explicit AddBackendWizard(AddBackend add_backend, CloudSettings cloud = {});
    ~AddBackendWizard();
    AddBackendWizard(const AddBackendWizard &) = delete;
    AddBackendWizard &operator=(const AddBackendWizard &) = delete;

    // Asks the GUI to open the popup in this frame (the settings button, the public-backend request).
    void open_popup() const;
    // Draws the popup while the GUI reports it open.
    void draw_popup();
    // The body of the open modal: step 1, the page, or the wait for its login; ends the popup itself.
    void show_add_backend();
    // Step 1: the type radio buttons, the error line, "Next" and "Cancel".
    void show_backend_type_step();

    // Installs the public backend's login page, so that the wizard opens at step 2.
    void start_public_login();
    // Takes a pending request for the public backend (any part of the program may raise it): installs its login page
    // and opens the popup. True when there was one. The caller then draws the popup (draw_popup) every frame.
    bool open_if_public_backend_requested();
    // Whether a page is in progress (any thread).
    bool has_page() const;
    std::shared_ptr<BaseLogin> page() const;

    // How many public backend login pages were left without a login (cancelled, or failed and dismissed); a wait
    // for the public backend ends when this grows. Any thread.
    int public_login_declines() const { return declined_public_logins.load(); }

    int selected_type() const { return selected_code; }
    const std::string &error_text() const { return error; }

    // The popup's name (the text table's "Add Backend").
    static std::string popup_title();

private:
    void set_page(std::shared_ptr<BaseLogin> page);
    // Drops `current` without a login; counts it when it was the public backend's page.
    void drop_page(const std::shared_ptr<BaseLogin> &current);
    // The login finished: make the client of the page's kind and register it.
    void register_backend(const std::shared_ptr<BaseLogin> &page);

    AddBackend add_backend;
    CloudSettings cloud;
    std::shared_ptr<spdlog::logger> logger;

    mutable std::mutex page_mutex; // the page is tested from the start-up thread
    std::shared_ptr<BaseLogin> login_page;
    int selected_code = BACKEND_NONE;
    std::string error; // at most 127 characters
    std::atomic<int> declined_public_logins{0};
};

} // namespace zelvane
