// One login page of the add-backend wizard (and of the Engine's login popup): draws its fields and, on "Next", makes
// the authenticator of the new backend.
#pragma once

#include <memory>

namespace zelvane {

class BaseAuthenticator;

// GUI thread only. The wizard calls render every frame while the page is neither cancelled nor has an
// authenticator; then it polls the authenticator.
class BaseLogin {
public:
    virtual ~BaseLogin() = default;
    // One frame of the page, inside the wizard's popup; handles its buttons.
    virtual void render() = 0;

    bool is_cancelled() const { return cancelled; }
    // Empty until "Next" succeeded.
    const std::shared_ptr<BaseAuthenticator> &get_authenticator() const { return authenticator; }

protected:
    bool cancelled = false;
    std::shared_ptr<BaseAuthenticator> authenticator;
};

} // namespace zelvane
