// Caching of anonymous identity-pool credentials.
#include "zelvane/common/cloud/cognito_credentials_provider.h"

#include "zelvane/common/cloud/cognito_identity_client.h"

namespace zelvane {

// An empty clock is replaced by one reading the system clock. The refresh margin is taken from the
// settings as whole seconds.
CognitoCredentialsProvider::CognitoCredentialsProvider(const CloudSettings &settings,
                                                       std::shared_ptr<CognitoIdentityClient> cognito, Clock clock)
    : account_id_(settings.account_id), identity_pool_id_(settings.identity_pool_id),
      refresh_margin_(settings.credentials_refresh_margin_s), cognito_(std::move(cognito)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

CloudOutcome<AwsCredentials> CognitoCredentialsProvider::get_credentials() {
    std::unique_lock lock(mutex_);
    const auto now = clock_();
    // Credentials that never expire (expiration at time_point::max()) are always fresh; others
    // must have more than the margin left. Example: with a margin of 300 s and credentials
    // expiring 299 s from now, now + 300 s is not before the expiry, so they are renewed.
    const auto fresh_enough = [&] {
        return cached_ && (cached_->expiration == std::chrono::system_clock::time_point::max() ||
                           now + refresh_margin_ < cached_->expiration);
    };
    const auto still_valid = [&] { return cached_ && now < cached_->expiration; };
    if (fresh_enough()) {
        return *cached_;
    }
    if (renewing_) {
        // Another caller is renewing: valid credentials serve meanwhile, so that signed calls do not queue behind
        // the identity service; without any, wait for that renewal's result.
        if (still_valid()) {
            return *cached_;
        }
        // This waits for a count of finished renewals, not for renewing_ to clear, because another
        // caller may start a new renewal before this waiter wakes and sees the flag.
        const uint64_t awaited = renewals_ + 1;
        renewed_.wait(lock, [&] { return renewals_ >= awaited; });
        // The clock is read again because the wait may have outlasted the credentials.
        if (cached_ && clock_() < cached_->expiration) {
            return *cached_;
        }
        // With no recorded error, the renewal succeeded but handed back credentials that are
        // already past their expiry; the fallback error is marked retryable.
        return CloudOutcome<AwsCredentials>(
            last_error_.value_or(CloudError{"CredentialsError", "The renewed credentials have expired", 0, true}));
    }
    renewing_ = true;
    // The identity is copied so that fetch can run without the lock; fetch may fill it in or clear
    // it.
    std::string identity_id = identity_id_;
    lock.unlock();
    auto renewal = fetch(identity_id);
    lock.lock();
    // The identity is stored back even when renewal failed, so that one obtained by GetId is kept
    // and one the pool rejected stays cleared.
    identity_id_ = identity_id;
    renewing_ = false;
    ++renewals_;
    if (renewal.is_success()) {
        cached_ = renewal.get_result();
        last_error_.reset();
    } else {
        last_error_ = renewal.get_error();
    }
    // renewals_ was raised and the cache or error set before this, so every woken waiter's
    // predicate holds and it sees this renewal's result.
    renewed_.notify_all();
    if (renewal.is_success()) {
        return *cached_;
    }
    // Credentials that are still valid serve until they expire.
    if (still_valid()) {
        return *cached_;
    }
    return renewal.get_error();
}

CloudOutcome<AwsCredentials> CognitoCredentialsProvider::fetch(std::string &identity_id) const {
    // Without an identity, GetId comes first; if it fails, its error is returned and no
    // credentials are asked for.
    if (identity_id.empty()) {
        auto identity = cognito_->get_id(account_id_, identity_pool_id_);
        if (!identity.is_success()) {
            return identity.get_error();
        }
        identity_id = identity.get_result();
    }
    auto fresh = cognito_->get_credentials_for_identity(identity_id);
    // An identity the pool no longer knows is replaced at the next renewal.
    if (!fresh.is_success() && fresh.get_error().type == "ResourceNotFoundException") {
        identity_id.clear();
    }
    return fresh;
}

std::string CognitoCredentialsProvider::identity_id() const {
    std::lock_guard lock(mutex_);
    return identity_id_;
}

} // namespace zelvane
