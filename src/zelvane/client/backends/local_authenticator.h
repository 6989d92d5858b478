// The login of a local data directory: nothing to authenticate; logging in records the directory in the
// configuration.
#pragma once

#include "zelvane/common/base/base_authenticator.h"

#include <string>

namespace zelvane {

// Born logged in and never changes state. login runs on the GUI thread (it changes and saves the configuration).
class LocalAuthenticator : public BaseAuthenticator {
public:
    explicit LocalAuthenticator(std::string name);
    ~LocalAuthenticator() override;

    // Appends the entry of `backend_node` to the configuration's local backends and saves the file, unless an entry
    // of that name exists (a different directory under the same name is logged as an error and left alone).
    void login(const BaseCredentials &credentials, const YAML::Node &backend_node) override;
    void logout() override;
    std::int32_t get_login_state() const override { return login_state; }

private:
    const std::int32_t login_state = LOGGED_IN;
};

} // namespace zelvane
