// Where signed requests get their keys: the credential record and the provider interface.
#pragma once

#include <chrono>
#include <string>

#include "zelvane/common/cloud/cloud_outcome.h"

namespace zelvane {

// A key pair, with the session token and expiry of temporary credentials. Never logged or uploaded.
struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    // Empty for long-lived keys.
    std::string session_token;
    // time_point::max() for credentials that do not expire.
    std::chrono::system_clock::time_point expiration = std::chrono::system_clock::time_point::max();
};

class CredentialsProvider {
public:
    virtual ~CredentialsProvider() = default;

    // Valid credentials, fetched or renewed as needed; safe to call from several threads.
    virtual CloudOutcome<AwsCredentials> get_credentials() = 0;
};

} // namespace zelvane
