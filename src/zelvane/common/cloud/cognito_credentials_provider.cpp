// Caching of anonymous identity-pool credentials.
#include "zelvane/common/cloud/cognito_credentials_provider.h"

#include "zelvane/common/cloud/cognito_identity_client.h"

namespace zelvane {

CognitoCredentialsProvider::CognitoCredentialsProvider(const CloudSettings &settings,
                                                       std::shared_ptr<CognitoIdentityClient> cognito, Clock clock)
    : account_id_(settings.account_id), identity_pool_id_(settings.identity_pool_id),
      refresh_margin_(settings.credentials_refresh_margin_s), cognito_(std::move(cognito)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

CloudOutcome<AwsCredentials> CognitoCredentialsProvider::get_credentials() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (cached_ && (cached_->expiration == std::chrono::system_clock::time_point::max() ||
                    now + refresh_margin_ < cached_->expiration)) {
        return *cached_;
    }
    if (identity_id_.empty()) {
        auto identity = cognito_->get_id(account_id_, identity_pool_id_);
        if (!identity.is_success()) {
            return identity.get_error();
        }
        identity_id_ = identity.get_result();
    }
    auto fresh = cognito_->get_credentials_for_identity(identity_id_);
    if (!fresh.is_success()) {
        // An identity the pool no longer knows is replaced at the next call.
        if (fresh.get_error().type == "ResourceNotFoundException") {
            identity_id_.clear();
        }
        // Credentials that are still valid serve until they expire.
        if (cached_ && now < cached_->expiration) {
            return *cached_;
        }
        return fresh.get_error();
    }
    cached_ = fresh.get_result();
    return *cached_;
}

std::string CognitoCredentialsProvider::identity_id() const {
    std::lock_guard lock(mutex_);
    return identity_id_;
}

} // namespace zelvane
