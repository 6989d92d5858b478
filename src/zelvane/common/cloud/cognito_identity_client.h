// Anonymous identities of an identity pool (Cognito Identity, JSON 1.1, unsigned).
// Threads: any thread may call the operations, several at once: the settings never change, the HTTP client lends each
// call its own handle under a mutex, and the shared cancel flag is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zelvane/common/cloud/cloud_outcome.h"
#include "zelvane/common/cloud/cloud_settings.h"
#include "zelvane/common/cloud/credentials_provider.h"

namespace zelvane {

class CloudHttpClient;

// Safe for concurrent calls.
class CognitoIdentityClient {
public:
    explicit CognitoIdentityClient(const CloudSettings &settings, std::shared_ptr<std::atomic<bool>> cancel = {});
    ~CognitoIdentityClient();

    // The identity id of a new anonymous identity in the pool.
    CloudOutcome<std::string> get_id(const std::string &account_id, const std::string &identity_pool_id) const;

    // Temporary credentials of that identity; an answer without keys or expiry is "InvalidResponse".
    CloudOutcome<AwsCredentials> get_credentials_for_identity(const std::string &identity_id) const;

private:
    CloudOutcome<std::string> call(const std::string &operation, const std::string &body) const;

    CloudSettings settings_;
    std::unique_ptr<CloudHttpClient> http_;
};

} // namespace zelvane
