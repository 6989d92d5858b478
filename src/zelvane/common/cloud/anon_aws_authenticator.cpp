// The anonymous cloud login and the clients it hands out.
#include "zelvane/common/cloud/anon_aws_authenticator.h"

#include <spdlog/spdlog.h>

#include <typeinfo>

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/cognito_credentials_provider.h"
#include "zelvane/common/cloud/cognito_identity_client.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/cloud/lambda_client.h"
#include "zelvane/common/cloud/s3_client.h"

namespace zelvane {

// The body uses settings_ and cancel_, which are both initialised by then because they come first
// in declaration order.
AnonAwsAuthenticator::AnonAwsAuthenticator(std::string name, CloudSettings settings)
    : BaseAuthenticator(std::move(name)), settings_(std::move(settings)),
      cancel_(std::make_shared<std::atomic<bool>>(false)) {
    logger = get_child_logger("AnonAwsAuth", get_name());
    logger->debug("Init AWS API");
    logger->debug("Allocate cognito identity client");
    // No network here: the identity client only holds its settings until the login uses it.
    cognito_client = std::make_shared<CognitoIdentityClient>(settings_, cancel_);
    logger->debug("Allocated cognito identity client");
}

// The flag is set before the join, so a worker in the middle of a transfer through these clients,
// which share cancel_, is asked to stop instead of leaving the join waiting on the network.
AnonAwsAuthenticator::~AnonAwsAuthenticator() {
    logger->debug("AnonAwsAuthenticator destructor");
    cancel_->store(true);
    if (worker.joinable()) {
        worker.join();
    }
    logger->debug("AnonAwsAuthenticator destructor complete");
    // The clients are released under the lock and after the join, so no worker is writing them at
    // this point.
    std::lock_guard lock(state_mutex);
    login_state = LOGGED_OUT;
    s3_client.reset();
    dynamodb_client.reset();
    lambda_client.reset();
    credentials_provider.reset();
    cognito_client.reset();
}

void AnonAwsAuthenticator::login(const BaseCredentials &given, const YAML::Node & /*backend_node*/) {
    // The cast of a reference throws std::bad_cast for any other kind of credentials, before the
    // state is touched.
    const auto &anonymous = dynamic_cast<const AnonAwsCredentials &>(given);
    {
        std::lock_guard lock(state_mutex);
        // The state is tested and set to LOGGING_IN under one lock. A second concurrent call sees
        // LOGGING_IN and returns, so at most one worker is started.
        switch (login_state) {
        case LOGGING_IN:
            logger->warn("Already trying to login!");
            return;
        case LOGGED_IN:
            logger->warn("Already logged in!");
            return;
        case LOGIN_FAILED:
            logger->info("Retry login");
            break;
        default:
            logger->info("Login from logged out state");
            break;
        }
        login_state = LOGGING_IN;
    }
    // The notification is sent after the lock is released. Waiters in wait_for_login wake only to
    // find LOGGING_IN and wait again.
    state_changed.notify_all();
    // Only the finished worker of an earlier, failed login can be here.
    if (worker.joinable()) {
        worker.join();
    }
    // The worker gets its own copy of the name, so it never reads `credentials` while a later call
    // writes to it.
    credentials.username = anonymous.get_username();
    // The thread holds `this`; the destructor joins it before any member goes away.
    worker = std::thread(&AnonAwsAuthenticator::login_worker, this, credentials.username);
}

void AnonAwsAuthenticator::login_worker(std::string user) {
    logger->debug("Running login worker...");
    logger->debug("Using creds  {}", user);
    logger->debug("Allocate credential provider");
    logger->debug("create cred_provider");
    // The provider is built on the identity client, which carries cancel_, so the destructor can
    // cut a credential request short.
    auto provider = std::make_shared<CognitoCredentialsProvider>(settings_, cognito_client);
    // A client is worth nothing without keys: the login counts only once credentials were obtained.
    auto keys = provider->get_credentials();
    // On failure nothing is published. The provider is dropped when this returns, and LOGIN_FAILED
    // lets a later login retry.
    if (!keys.is_success()) {
        logger->error("Login failed, no cloud credentials: {}: {}", keys.get_error().type, keys.get_error().message);
        {
            std::lock_guard lock(state_mutex);
            login_state = LOGIN_FAILED;
        }
        state_changed.notify_all();
        return;
    }
    logger->debug("create s3 client");
    // The clients are built outside the lock and published together under it, so any reader that
    // sees LOGGED_IN also finds them set.
    auto storage = std::make_shared<S3Client>(settings_, provider, cancel_);
    logger->debug("Allocated S3 client");
    logger->debug("Allocate DynamoDB client");
    auto tables = std::make_shared<DynamoDbClient>(settings_, provider, cancel_);
    logger->debug("get username");
    logger->debug("set login_state");
    {
        std::lock_guard lock(state_mutex);
        credentials_provider = std::move(provider);
        s3_client = std::move(storage);
        dynamodb_client = std::move(tables);
        username = user;
        login_state = LOGGED_IN;
        logger->debug("login complete!");
    }
    state_changed.notify_all();
}

// The state is left unchanged in every case, so a failed or logged-in login stays as it was.
void AnonAwsAuthenticator::logout() {
    std::lock_guard lock(state_mutex);
    if (login_state == LOGGED_OUT) {
        logger->warn("Already logged out!");
    } else {
        logger->info("Can't log out of anonymous credentials!");
    }
}

std::int32_t AnonAwsAuthenticator::get_login_state() const {
    std::lock_guard lock(state_mutex);
    return login_state;
}

// The predicate guards against spurious wake-ups. When the time runs out, the state is returned
// anyway and may still be LOGGING_IN; a zero timeout just reads the state.
std::int32_t AnonAwsAuthenticator::wait_for_login(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_mutex);
    state_changed.wait_for(lock, timeout, [this] { return login_state != LOGGING_IN; });
    return login_state;
}

// The caller gets its own share, which keeps the client alive after the authenticator drops its
// copy.
std::shared_ptr<S3Client> AnonAwsAuthenticator::get_s3_client() {
    std::lock_guard lock(state_mutex);
    if (login_state != LOGGED_IN) {
        logger->warn("Not logged in!");
        return {};
    }
    return s3_client;
}

std::shared_ptr<DynamoDbClient> AnonAwsAuthenticator::get_dynamodb_client() {
    std::lock_guard lock(state_mutex);
    if (login_state != LOGGED_IN) {
        logger->warn("Not logged in!");
        return {};
    }
    return dynamodb_client;
}

// The client is created under the lock, so concurrent callers all get the same one, built on the
// provider from the login.
std::shared_ptr<LambdaClient> AnonAwsAuthenticator::get_lambda_client() {
    std::lock_guard lock(state_mutex);
    if (login_state != LOGGED_IN) {
        logger->warn("Not logged in!");
        return {};
    }
    if (!lambda_client) {
        lambda_client = std::make_shared<LambdaClient>(settings_, credentials_provider, cancel_);
    }
    return lambda_client;
}

// username is written only by a successful login worker.
std::string AnonAwsAuthenticator::get_username() const {
    std::lock_guard lock(state_mutex);
    return username;
}

} // namespace zelvane
