// The credentials of the anonymous cloud login: a user name and no password.
// A value type: any thread, one writer at a time; `login` only reads it during its call.
#pragma once

#include <string>
#include <utility>

#include "zelvane/common/base/base_credentials.h"

namespace zelvane {

class AnonAwsCredentials : public BaseCredentials {
public:
    explicit AnonAwsCredentials(std::string username = "anonymous") : username(std::move(username)) {}
    std::string get_username() const override { return username; }
    std::string get_password() const override { return {}; }

    std::string username;
};

} // namespace zelvane
