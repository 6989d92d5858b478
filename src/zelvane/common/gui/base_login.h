// One login page of the add-backend wizard (and of the Engine's login popup): draws its fields and, on "Next", makes
// the authenticator of the new backend.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseAuthenticator;

enum class LoginProgress { WAITING, LOGGED_IN, DISMISSED };

// One frame of a login popup after its page's "Next": "{spinner} Logging in..." while the login runs, the failure
// text with "OK" when it failed (DISMISSED once "OK" is pressed; the caller drops the page and closes the popup),
// LOGGED_IN when done. Any other state logs "Unknown login state" (critical) and waits.
LoginProgress show_login_progress(const BaseAuthenticator &authenticator, spdlog::logger &logger);

// GUI thread only. The wizard calls render every frame while the page is neither cancelled nor has an
// authenticator; then it polls the authenticator.
class BaseLogin {
public:
    virtual ~BaseLogin() = default;
    // One frame of the page, inside the wizard's popup; handles its buttons.
    virtual void render() = 0;

    // What the page's buttons do (render calls them when pressed).
    virtual void press_next() = 0;
    // Marks the page cancelled and closes the wizard's popup.
    virtual void press_cancel();

    bool is_cancelled() const { return cancelled; }
    // Empty until "Next" succeeded.
    const std::shared_ptr<BaseAuthenticator> &get_authenticator() const { return authenticator; }

protected:
    // The "Check Data Hashes" box with its explanation; greyed out when not `editable`.
    static void draw_check_data_hashes(bool &flag, bool editable);
    // "Next", then "Cancel" on the same line. When "Next" leaves a message in `error` (may be null), the frame's
    // drawing ends there, without "Cancel".
    void draw_next_and_cancel(const char *error);

    bool cancelled = false;
    std::shared_ptr<BaseAuthenticator> authenticator;
};

} // namespace zelvane
