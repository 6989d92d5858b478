// The login of an HTTP backend: nothing to authenticate; logging in records the server in the configuration.
#pragma once

#include "zelvane/common/base/base_authenticator.h"

#include <string>

namespace zelvane {

// Born logged in and never changes state. login runs on the GUI thread (it changes and saves the configuration).
class HttpAuthenticator : public BaseAuthenticator {
public:
    explicit HttpAuthenticator(std::string name);
    ~HttpAuthenticator() override;

    // Appends the entry of `backend_node` to the configuration's HTTP backends and saves the file, unless an entry
    // with the same host and port exists.
    void login(const BaseCredentials &credentials, const YAML::Node &backend_node) override;
    void logout() override;
    std::int32_t get_login_state() const override { return login_state; }

private:
    const std::int32_t login_state = LOGGED_IN;
};

} // namespace zelvane
