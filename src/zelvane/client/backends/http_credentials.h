// What the HTTP login page hands to its authenticator: nothing, the servers are read without a login.
// A value without state: any thread.
#pragma once

#include "zelvane/common/base/base_credentials.h"

namespace zelvane {

class HttpCredentials : public BaseCredentials {
public:
    std::string get_username() const override { return "n/a"; }
    std::string get_password() const override { return "n/a"; }
};

} // namespace zelvane
