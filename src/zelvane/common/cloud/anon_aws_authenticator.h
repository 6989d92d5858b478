// The anonymous cloud login: identity-pool credentials and the storage, table and function clients built on them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zelvane/common/base/base_authenticator.h"
#include "zelvane/common/cloud/anon_aws_credentials.h"
#include "zelvane/common/cloud/cloud_settings.h"

namespace zelvane {

class CognitoIdentityClient;
class CredentialsProvider;
class DynamoDbClient;
class LambdaClient;
class S3Client;

class AnonAwsAuthenticator : public BaseAuthenticator {
public:
    // Returns at once; nothing touches the network before `login`. Logs on the child "AnonAwsAuth_{name}".
    explicit AnonAwsAuthenticator(std::string name, CloudSettings settings = {});
    // Cancels a login under way, waits for its worker and leaves the state at 0.
    ~AnonAwsAuthenticator() override;

    // Starts a login on a worker thread and returns. The credentials must be AnonAwsCredentials (std::bad_cast
    // otherwise). Refused while logging in or logged in. The login succeeds only once temporary credentials were
    // obtained; a failure gives state 2 and may be retried.
    void login(const BaseCredentials &credentials, const YAML::Node &backend_node) override;
    // Anonymous credentials cannot be logged out of; only logs.
    void logout() override;
    std::int32_t get_login_state() const override;

    // Blocks until the state is no longer 1 or the time has passed; returns the state.
    std::int32_t wait_for_login(std::chrono::milliseconds timeout) const;

    // The shared clients while logged in (3); otherwise "Not logged in!" at warning and an empty pointer.
    std::shared_ptr<S3Client> get_s3_client();
    std::shared_ptr<DynamoDbClient> get_dynamodb_client();
    // Made on first request, once per authenticator.
    std::shared_ptr<LambdaClient> get_lambda_client();
    // Empty until logged in, then the credentials' user name.
    std::string get_username() const;

    const CloudSettings &settings() const { return settings_; }

private:
    void login_worker(std::string username);

    const CloudSettings settings_;
    // Aborts the transfers of every client of this login when the authenticator goes away.
    const std::shared_ptr<std::atomic<bool>> cancel_;

    mutable std::mutex state_mutex;
    mutable std::condition_variable state_changed;
    std::int32_t login_state = LOGGED_OUT;
    AnonAwsCredentials credentials;
    std::string username;
    std::thread worker;

    std::shared_ptr<CognitoIdentityClient> cognito_client;
    std::shared_ptr<CredentialsProvider> credentials_provider;
    std::shared_ptr<S3Client> s3_client;
    std::shared_ptr<DynamoDbClient> dynamodb_client;
    std::shared_ptr<LambdaClient> lambda_client;
};

} // namespace zelvane
