// What a login page hands to its authenticator.
// Threads: read-only; `login` reads them only during its call and copies what it keeps, so a temporary will do.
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
