// Anonymous temporary credentials of an identity pool, cached and renewed before they expire.
#pragma once

#include <condition_variable>
#include <cstdint>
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
    // (one identity is asked for once and kept). One caller renews; while it does, the others are served the cached
    // credentials as long as those have not expired, and wait for the renewal only when there are none.
    CloudOutcome<AwsCredentials> get_credentials() override;

    // Empty until the first identity was obtained.
    std::string identity_id() const;

private:
    std::string account_id_;
    std::string identity_pool_id_;
    std::chrono::seconds refresh_margin_;
    std::shared_ptr<CognitoIdentityClient> cognito_;
    Clock clock_;

    // Asks the pool for an identity (when there is none) and its credentials; called without the lock held.
    CloudOutcome<AwsCredentials> fetch(std::string &identity_id) const;

    mutable std::mutex mutex_;
    std::condition_variable renewed_;
    bool renewing_ = false;
    uint64_t renewals_ = 0; // finished renewals, so that a waiter knows its one has ended
    std::optional<CloudError> last_error_;
    std::string identity_id_;
    std::optional<AwsCredentials> cached_;
};

} // namespace zelvane
