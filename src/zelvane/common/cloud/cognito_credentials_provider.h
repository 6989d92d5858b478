// Anonymous temporary credentials of an identity pool, cached and renewed before they expire.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelvane/common/cloud/cloud_settings.h"
#include "zelvane/common/cloud/credentials_provider.h"

namespace zelvane {

class CognitoIdentityClient;

class CognitoCredentialsProvider : public CredentialsProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` replaces the system clock (tests move time forward).
    CognitoCredentialsProvider(const CloudSettings &settings, std::shared_ptr<CognitoIdentityClient> cognito,
                               Clock clock = {});

    // The cached credentials while they are further than the refresh margin from their expiry; otherwise new ones
    // (one identity is asked for once and kept). Concurrent callers wait for one renewal.
    CloudOutcome<AwsCredentials> get_credentials() override;

    // Empty until the first identity was obtained.
    std::string identity_id() const;

private:
    std::string account_id_;
    std::string identity_pool_id_;
    std::chrono::seconds refresh_margin_;
    std::shared_ptr<CognitoIdentityClient> cognito_;
    Clock clock_;

    mutable std::mutex mutex_;
    std::string identity_id_;
    std::optional<AwsCredentials> cached_;
};

} // namespace zelvane
