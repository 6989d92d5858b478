/*
 * Tests the provider that gets temporary keys from the identity service. It makes a GetId call and
 * then a GetCredentialsForIdentity call, both sent to a stub server. Each test builds a fresh
 * provider from the fixture's settings and a clock lambda that returns the fixture's now field, so
 * moving now forward drives expiry without sleeping. The tests pin down several behaviours:
 * caching until a refresh margin before expiry, one fetch shared by concurrent callers,
 * still-valid keys served while one caller renews, and the error types returned when the service
 * refuses, fails or cannot be reached.
 */
#include "zelvane/common/cloud/cognito_credentials_provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "support/cloud_service_stub.h"
#include "support/node_emulator.h"
#include "zelvane/common/cloud/cognito_identity_client.h"

namespace zelvane {
namespace {

// Each test gets its own stub service with settings pointed at it, and max_attempts is 1 so a
// failing call costs one request.
class CognitoTest : public ::testing::Test {
protected:
    CognitoTest() {
        settings.cognito_endpoint = stub.endpoint();
        settings.account_id = "123456789012";
        settings.identity_pool_id = "us-east-1:11111111-2222-3333-4444-555555555555";
        settings.max_attempts = 1;
    }

    // The clock lambda captures this, so the provider reads the current value of now at each call
    // and must not outlive the fixture; settings changed before this call are what the new
    // provider and client are built from.
    std::shared_ptr<CognitoCredentialsProvider> provider() {
        return std::make_shared<CognitoCredentialsProvider>(settings, std::make_shared<CognitoIdentityClient>(settings),
                                                            [this] { return now; });
    }

    test::CloudServiceStub stub;
    CloudSettings settings;
    // Starts at the real time, but only the provider's clock reads it; tests advance it by hand.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(CognitoTest, IdentityCallsAreUnsignedJsonOfThePool) {
    ASSERT_TRUE(provider()->get_credentials().is_success());
    const auto requests = stub.server().requests();
    // Exactly two requests, and in order: GetId first, then the credentials call that needs its
    // identity.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("X-Amz-Target"), "AWSCognitoIdentityService.GetId");
    EXPECT_EQ(requests[1].header("X-Amz-Target"), "AWSCognitoIdentityService.GetCredentialsForIdentity");
    for (const auto &request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/x-amz-json-1.1");
        // An empty Authorization header: neither identity call is signed.
        EXPECT_EQ(request.header("Authorization"), "");
    }
    const auto get_id = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(get_id["IdentityPoolId"], settings.identity_pool_id);
    EXPECT_EQ(get_id["AccountId"], settings.account_id);
    // The identity from the stub's GetId answer is passed on unchanged to the credentials call.
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["IdentityId"], "us-east-1:stub-identity-1");
}

TEST_F(CognitoTest, CredentialsAreCachedAndRenewedBeforeTheyExpire) {
    auto keys = provider();
    const auto first = keys->get_credentials();
    ASSERT_TRUE(first.is_success()) << first.get_error().message;
    EXPECT_EQ(first.get_result().access_key_id, "S3RVER");
    EXPECT_EQ(first.get_result().secret_access_key, "stub-secret-1");
    EXPECT_EQ(first.get_result().session_token, "stub-token-1");
    EXPECT_EQ(keys->identity_id(), "us-east-1:stub-identity-1");

    // Well before expiry (lifetime 3600 s, margin 300 s): the cache serves.
    now += std::chrono::seconds(3000);
    EXPECT_EQ(keys->get_credentials().get_result().session_token, "stub-token-1");
    // One credentials call so far proves the read at 3000 s came from the cache.
    EXPECT_EQ(stub.credentials_calls(), 1);

    // Inside the margin: renewed, for the same identity.
    now += std::chrono::seconds(400);
    // 3400 s is past the 3300 s point where the margin starts, so a new credentials call is made.
    EXPECT_EQ(keys->get_credentials().get_result().session_token, "stub-token-2");
    EXPECT_EQ(stub.credentials_calls(), 2);
    // GetId stays at one call: renewal reuses the cached identity and repeats only the credentials
    // call.
    EXPECT_EQ(stub.get_id_calls(), 1);
}

TEST_F(CognitoTest, ConcurrentCallersShareOneFetch) {
    auto keys = provider();
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    // Eight threads call a provider that holds nothing yet; the stub counts below allow one GetId
    // and one credentials call in all, so late callers must wait for the first fetch instead of
    // starting their own.
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (!keys->get_credentials().is_success())
                ++failures;
        });
    }
    for (auto &caller : callers)
        caller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stub.get_id_calls(), 1);
    EXPECT_EQ(stub.credentials_calls(), 1);
}

TEST_F(CognitoTest, ValidCredentialsServeOtherCallersWhileOneRenews) {
    // The identity service answers the first credentials call at once and holds the second until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> credential_calls{0};
    stub.server().set_handler([&](const test::StubRequest &request) {
        if (request.header("X-Amz-Target").find("GetId") != std::string::npos) {
            return test::StubResponse{200, {}, R"({"IdentityId":"id-1"})"};
        }
        // Numbers the credentials requests from 1; every request after the first blocks until
        // release is set.
        const int call = ++credential_calls;
        if (call > 1) {
            released.wait();
        }
        // Expiration is seconds since the epoch as a number, computed from now when the request
        // arrives: call 1 expires 3600 s later, call 2 is given 7200 s.
        const auto expiry = std::chrono::duration<double>(now.time_since_epoch()).count() + 3600.0 * call;
        const nlohmann::json answer = {{"IdentityId", "id-1"},
                                       {"Credentials",
                                        {{"AccessKeyId", "A"},
                                         {"SecretKey", "S"},
                                         {"SessionToken", "token-" + std::to_string(call)},
                                         {"Expiration", expiry}}}};
        return test::StubResponse{200, {}, answer.dump()};
    });
    auto keys = provider();
    ASSERT_EQ(keys->get_credentials().get_result().session_token, "token-1");
    // Inside the refresh margin, still valid for 100 s: the first caller renews and is held.
    now += std::chrono::seconds(3500);
    auto renewing = std::async(std::launch::async, [&] { return keys->get_credentials(); });
    // Spin until the renewing request has reached the handler, so the second caller surely arrives
    // while that renewal is held.
    while (credential_calls.load() < 2) {
        std::this_thread::yield();
    }
    auto other = std::async(std::launch::async, [&] { return keys->get_credentials(); });
    // The five-second bound turns a caller that waits behind the held renewal into a failed check
    // instead of a hang.
    const bool served = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before any assertion can return early, so the held handler finishes and the
    // renewing future, whose destructor would wait for it, can complete.
    release.set_value();
    ASSERT_TRUE(served) << "a caller waited for the renewal although the cached credentials were valid";
    EXPECT_EQ(other.get().get_result().session_token, "token-1");
    EXPECT_EQ(renewing.get().get_result().session_token, "token-2");
    // After the renewal the cache holds token-2 for later callers.
    EXPECT_EQ(keys->get_credentials().get_result().session_token, "token-2");
}

TEST_F(CognitoTest, ServiceErrorsPassThroughAndValidCredentialsOutliveAFailedRenewal) {
    auto keys = provider();
    stub.fail_identity("NotAuthorizedException", "Unauthenticated access is not supported for this identity pool.");
    const auto refused = keys->get_credentials();
    ASSERT_FALSE(refused.is_success());
    // The service's error type and message reach the caller unchanged.
    EXPECT_EQ(refused.get_error().type, "NotAuthorizedException");
    EXPECT_EQ(refused.get_error().message, "Unauthenticated access is not supported for this identity pool.");

    // An empty type clears the injected failure, so the next call succeeds and fills the cache.
    stub.fail_identity("");
    ASSERT_TRUE(keys->get_credentials().is_success());
    // 3500 s in: inside the margin, 100 s before expiry, so a renewal is tried and fails with a
    // 500.
    now += std::chrono::seconds(3500);
    stub.fail_identity("InternalErrorException", "down", 500);
    const auto during_outage = keys->get_credentials();
    ASSERT_TRUE(during_outage.is_success());
    // The failed renewal is hidden while the cached keys are still valid.
    EXPECT_EQ(during_outage.get_result().session_token, "stub-token-1");
    // 3700 s in: the keys have expired, so the renewal's error is returned.
    now += std::chrono::seconds(200);
    EXPECT_EQ(keys->get_credentials().get_error().type, "InternalErrorException");
}

TEST_F(CognitoTest, AnUnreachableIdentityServiceFails) {
    // Nothing listens on a free loopback port; settings is changed before provider() so the new
    // client uses it.
    settings.cognito_endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    const auto outcome = provider()->get_credentials();
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(outcome.get_error().type, "NetworkError");
}

TEST_F(CognitoTest, AnswersWithoutKeysAreRefused) {
    stub.server().set_handler([](const test::StubRequest &request) {
        if (request.header("X-Amz-Target").find("GetId") != std::string::npos) {
            return test::StubResponse{200, {}, R"({"IdentityId":"id-1"})"};
        }
        // A credentials answer without SessionToken or Expiration; the provider must refuse it as
        // InvalidResponse.
        return test::StubResponse{200, {}, R"({"Credentials":{"AccessKeyId":"A","SecretKey":"S"}})"};
    });
    const auto outcome = provider()->get_credentials();
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(outcome.get_error().type, "InvalidResponse");
}

} // namespace
} // namespace zelvane
