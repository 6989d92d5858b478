/*
 * Tests AnonAwsAuthenticator against the shared cloud test environment, whose stub answers
 * identity, storage and function calls. Each test builds an authenticator with make(), calls login
 * with anonymous credentials and waits on wait_for_login. It then checks the login state, the
 * clients handed out and the log lines gathered by the capture sink. SetUp rebuilds the loggers
 * and reattaches the sink before every test, so capture holds only the current test's lines. The
 * stub outlives each test, so its identity failure is reset in SetUp and credentials_calls is
 * compared with its earlier value.
 */
#include "zelvane/common/cloud/anon_aws_authenticator.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <typeinfo>
#include <vector>

#include "support/cloud_test_environment.h"
#include "support/message_sink.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/lambda_client.h"

namespace zelvane {
namespace {

class AnonAwsAuthenticatorTest : public test::CloudSuite<AnonAwsAuthenticatorTest> {
protected:
    // The environment is started once for the whole suite, not once per test.
    static void SetUpTestSuite() { start({true, false}); }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CloudSuite::SetUp());
        // Loggers must exist before a sink can be appended, so they are cleared, named and
        // created, and only then given the capture sink.
        clear_loggers();
        engine_logger_names();
        create_loggers();
        append_sink_to_listed_loggers(capture);
        // Undoes any identity failure left by an earlier test;
        // ARefusedIdentityFailsTheLoginWhichCanBeRetried makes the same call so that its second
        // login succeeds.
        environment->stub().fail_identity("");
    }
    // Dropping the loggers keeps this test's sink from receiving the next test's lines.
    void TearDown() override { clear_loggers(); }

    // The default is read from the environment at each call; tests that need another endpoint pass
    // changed settings.
    std::shared_ptr<AnonAwsAuthenticator> make(CloudSettings settings = environment->settings()) {
        return std::make_shared<AnonAwsAuthenticator>("Zelvane Public", settings);
    }

    std::shared_ptr<test::MessageSink> capture = std::make_shared<test::MessageSink>();
    const AnonAwsCredentials anonymous{"anonymous"};
};

TEST_F(AnonAwsAuthenticatorTest, ClientsAreHandedOutOnlyOnceCredentialsWereObtained) {
    auto login = make();
    EXPECT_EQ(login->get_login_state(), LOGGED_OUT);
    EXPECT_EQ(login->get_s3_client(), nullptr);
    EXPECT_EQ(login->get_dynamodb_client(), nullptr);
    EXPECT_EQ(login->get_lambda_client(), nullptr);
    // Each of the three client getters logs "Not logged in!" once while logged out, hence a count
    // of three.
    EXPECT_EQ(capture->count("Not logged in!"), 3u);
    EXPECT_EQ(login->get_username(), "");

    // The stub is shared by the suite, so the count is compared with its value before this login:
    // one login makes exactly one credentials call.
    const int identity_calls = environment->stub().credentials_calls();
    login->login(anonymous, YAML::Node());
    ASSERT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
    EXPECT_EQ(environment->stub().credentials_calls(), identity_calls + 1);
    EXPECT_EQ(login->get_username(), "anonymous");
    EXPECT_TRUE(capture->contains("login complete!"));
    EXPECT_TRUE(capture->contains("Login from logged out state"));

    auto storage = login->get_s3_client();
    ASSERT_NE(storage, nullptr);
    // A write and then a read through the storage client show that it works with the credentials
    // the login obtained.
    ASSERT_TRUE(storage->put_object(environment->settings().data_bucket, "x.zlm", "index").is_success());
    EXPECT_EQ(storage->get_object(environment->settings().data_bucket, "x.zlm").get_result().body, "index");
    EXPECT_NE(login->get_dynamodb_client(), nullptr);

    auto functions = login->get_lambda_client();
    ASSERT_NE(functions, nullptr);
    // Repeated calls hand out the same function client instance.
    EXPECT_EQ(login->get_lambda_client(), functions);
    ASSERT_TRUE(functions->invoke("throttle_btl_download_func", "{}").is_success());
    // The function call is signed with temporary credentials: its session token header equals the
    // last token the stub issued.
    EXPECT_EQ(environment->stub().server().requests().back().header("X-Amz-Security-Token"),
              environment->stub().last_session_token());
}

// The steps of a login are logged with these exact texts, in this order (other lines may come between them).
TEST_F(AnonAwsAuthenticatorTest, ASuccessfulLoginLogsItsStepsInOrder) {
    // Each text must match a whole message exactly, including the two spaces in "Using creds
    // anonymous".
    const std::vector<std::string> steps = {"Init AWS API",
                                            "Allocate cognito identity client",
                                            "Allocated cognito identity client",
                                            "Login from logged out state",
                                            "Running login worker...",
                                            "Using creds  anonymous",
                                            "Allocate credential provider",
                                            "create cred_provider",
                                            "create s3 client",
                                            "Allocated S3 client",
                                            "Allocate DynamoDB client",
                                            "get username",
                                            "set login_state",
                                            "login complete!"};
    auto login = make();
    login->login(anonymous, YAML::Node());
    ASSERT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
    const auto messages = capture->messages();
    auto at = messages.begin();
    for (const auto &step : steps) {
        // Searching from the last match onward enforces the order: a step that was logged only
        // before its predecessor counts as missing.
        at = std::find(at, messages.end(), step);
        ASSERT_NE(at, messages.end()) << "\"" << step << "\" missing or out of order";
    }
}

TEST_F(AnonAwsAuthenticatorTest, RepeatedLoginsAndLogoutsOnlyLog) {
    auto fresh = make();
    fresh->logout();
    EXPECT_TRUE(capture->contains("Already logged out!"));

    auto login = make();
    login->login(anonymous, YAML::Node());
    ASSERT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
    login->login(anonymous, YAML::Node());
    EXPECT_TRUE(capture->contains("Already logged in!"));
    login->logout();
    // Anonymous credentials can't be logged out of, so the state stays LOGGED_IN.
    EXPECT_TRUE(capture->contains("Can't log out of anonymous credentials!"));
    EXPECT_EQ(login->get_login_state(), LOGGED_IN);
}

TEST_F(AnonAwsAuthenticatorTest, ARefusedIdentityFailsTheLoginWhichCanBeRetried) {
    // The identity service now refuses with this error type, and the failed login must carry the
    // type into the log.
    environment->stub().fail_identity("NotAuthorizedException", "Unauthenticated access is not supported");
    auto login = make();
    login->login(anonymous, YAML::Node());
    ASSERT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGIN_FAILED);
    EXPECT_TRUE(capture->contains("NotAuthorizedException"));
    // A failed login hands out no client and no username.
    EXPECT_EQ(login->get_s3_client(), nullptr);
    EXPECT_EQ(login->get_username(), "");

    environment->stub().fail_identity("");
    // A login after LOGIN_FAILED is logged as a retry and succeeds once the stub answers normally
    // again.
    login->login(anonymous, YAML::Node());
    EXPECT_TRUE(capture->contains("Retry login"));
    EXPECT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
}

TEST_F(AnonAwsAuthenticatorTest, AnUnreachableIdentityServiceFailsTheLogin) {
    CloudSettings settings = environment->settings();
    // Nothing is expected to listen on this loopback port, so the identity call can't connect and
    // the login must end as LOGIN_FAILED within the wait.
    settings.cognito_endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    auto login = make(settings);
    login->login(anonymous, YAML::Node());
    EXPECT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGIN_FAILED);
    EXPECT_EQ(login->get_s3_client(), nullptr);
}

TEST_F(AnonAwsAuthenticatorTest, ALoginUnderWayIsNotStartedTwiceAndEndsWithTheAuthenticator) {
    // A server that takes the request and never answers, like the silent server in the HTTP client
    // tests.
    test::StubHttpServer silent([](const test::StubRequest &) { return test::StubResponse{200, {}, "", true}; });
    CloudSettings settings = environment->settings();
    settings.cognito_endpoint = silent.endpoint();
    // With a 60 s time-out, only destroying the authenticator can end the pending call within the
    // test.
    settings.request_timeout_ms = 60000;
    auto login = make(settings);
    login->login(anonymous, YAML::Node());
    EXPECT_EQ(login->get_login_state(), LOGGING_IN);
    login->login(anonymous, YAML::Node());
    EXPECT_TRUE(capture->contains("Already trying to login!"));
    // Waits until the request has reached the server, so the authenticator is destroyed
    // mid-request.
    while (silent.request_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    // This drops the last reference: the destructor must stop the pending login in under 5 s, far
    // below the 60 s time-out, and log that it finished.
    login.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(capture->contains("AnonAwsAuthenticator destructor complete"));
}

TEST_F(AnonAwsAuthenticatorTest, OtherCredentialsAreATypeError) {
    // Credentials of a type other than AnonAwsCredentials make login throw std::bad_cast before it
    // changes the state, which stays LOGGED_OUT.
    struct Other : BaseCredentials {
        std::string get_username() const override { return "x"; }
        std::string get_password() const override { return "y"; }
    };
    auto login = make();
    EXPECT_THROW(login->login(Other{}, YAML::Node()), std::bad_cast);
    EXPECT_EQ(login->get_login_state(), LOGGED_OUT);
}

TEST_F(AnonAwsAuthenticatorTest, NoKeySecretOrTokenIsEverLogged) {
    auto login = make();
    login->login(anonymous, YAML::Node());
    ASSERT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
    // A read of a missing object takes the error path, whose log lines are checked too.
    login->get_s3_client()->get_object(environment->settings().data_bucket, "absent");
    login.reset();
    // Stops the loop below from passing with nothing to check.
    ASSERT_FALSE(capture->messages().empty());
    for (const auto &message : capture->messages()) {
        EXPECT_EQ(message.find("stub-secret"), std::string::npos) << message;
        EXPECT_EQ(message.find("stub-token"), std::string::npos) << message;
        EXPECT_EQ(message.find("S3RVER"), std::string::npos) << message;
    }
}

} // namespace
} // namespace zelvane
