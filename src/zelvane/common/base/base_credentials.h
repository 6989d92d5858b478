// What a login page hands to its authenticator.
#pragma once

#include <string>

namespace zelvane {

class BaseCredentials {
public:
    virtual ~BaseCredentials() = default;
    virtual std::string get_username() const = 0;
    virtual std::string get_password() const = 0;
};

} // namespace zelvane
