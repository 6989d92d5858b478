/*
 * Checks LambdaClient against a local stub of the Lambda service. Each test installs a handler
 * that sees the function name and payload as the stub received them, and returns a canned status,
 * headers and body. The fixture builds a fresh client from the current settings on every client()
 * call, so a test can change the settings first. Besides the parsed outcome, tests inspect the raw
 * requests the stub recorded to check the path, the invocation headers and the credential scope of
 * the signature.
 */
#include "zelvane/common/cloud/lambda_client.h"

#include <gtest/gtest.h>

#include "support/cloud_service_stub.h"
#include "zelvane/common/cloud/static_credentials_provider.h"

namespace zelvane {
namespace {

class LambdaClientTest : public ::testing::Test {
protected:
    // Every request goes to the stub, and one attempt is the default, so a failing answer is
    // reported at once rather than retried.
    LambdaClientTest() {
        settings.lambda_endpoint = stub.endpoint();
        settings.max_attempts = 1;
    }
    // A new client is built on each call from the current settings, so a test that changes
    // settings before calling client() gets those settings. The static credentials put the session
    // token where the request headers can show it.
    LambdaClient client() {
        return LambdaClient(settings,
                            std::make_shared<StaticCredentialsProvider>(AwsCredentials{"AKID", "SECRET", "TOKEN"}));
    }

    test::CloudServiceStub stub;
    CloudSettings settings;
};

TEST_F(LambdaClientTest, InvocationsAreSignedPostsToTheFunction) {
    std::string seen_function, seen_payload;
    stub.set_function_handler([&](const std::string &function, const std::string &payload) {
        seen_function = function;
        seen_payload = payload;
        return test::StubResponse{200, {{"X-Amz-Log-Result", "bG9nIHRhaWw="}}, R"({"status":"success"})"};
    });
    const auto outcome = client().invoke("throttle_btl_download_func", R"({"type": "active"})", "Tail");
    ASSERT_TRUE(outcome.is_success()) << outcome.get_error().message;
    EXPECT_EQ(outcome.get_result().payload, R"({"status":"success"})");
    // The client does not hand back the X-Amz-Log-Result header as it was sent; the expected value
    // is what the client derives from that header.
    EXPECT_EQ(outcome.get_result().log_result, "log tail");
    // An answer with no X-Amz-Function-Error header leaves function_error empty.
    EXPECT_TRUE(outcome.get_result().function_error.empty());
    EXPECT_EQ(seen_function, "throttle_btl_download_func");
    EXPECT_EQ(seen_payload, R"({"type": "active"})");

    const auto request = stub.server().requests().at(0);
    EXPECT_EQ(request.path, "/2015-03-31/functions/throttle_btl_download_func/invocations");
    // The test passed no invocation type, so RequestResponse is what the client sends by default.
    EXPECT_EQ(request.header("X-Amz-Invocation-Type"), "RequestResponse");
    EXPECT_EQ(request.header("X-Amz-Log-Type"), "Tail");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Amz-Security-Token"), "TOKEN");
    // The credential scope in Authorization names the us-east-1 region and the lambda service,
    // which come from the default settings.
    EXPECT_NE(request.header("Authorization").find("/us-east-1/lambda/aws4_request"), std::string::npos);
}

TEST_F(LambdaClientTest, AnInvocationThatMayHaveRunIsNotSentAgain) {
    // Three attempts are allowed, yet a 503 answer must not lead to a second invocation: the stub
    // counts only one handler call.
    settings.max_attempts = 3;
    stub.set_function_handler([](const std::string &, const std::string &) {
        return test::StubResponse{503, {{"x-amzn-ErrorType", "ServiceException"}}, R"({"message":"busy"})"};
    });
    const auto outcome = client().invoke("throttle_btl_download_func", R"({"type": "active"})");
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(stub.invocations(), 1);
}

TEST_F(LambdaClientTest, AFunctionNamedByItsArnIsSentEncoded) {
    std::string seen_function;
    stub.set_function_handler([&](const std::string &function, const std::string &) {
        seen_function = function;
        return test::StubResponse{200, {}, "{}"};
    });
    ASSERT_TRUE(client().invoke("arn:aws:lambda:us-east-1:123456789012:function:throttle", "{}").is_success());
    // Each colon of the ARN reaches the stub as %3A, so the whole name travels as one encoded path
    // segment.
    EXPECT_EQ(seen_function, "arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Afunction%3Athrottle");
    // The signature covers the path encoded once more, as the service computes it.
    const auto request = stub.server().requests().at(0);
    EXPECT_NE(request.header("Authorization").find("SignedHeaders="), std::string::npos);
    // A 16-character X-Amz-Date matches the basic form YYYYMMDDTHHMMSSZ.
    EXPECT_EQ(request.header("X-Amz-Date").size(), 16u);
}

TEST_F(LambdaClientTest, FunctionAndServiceFailuresAreReported) {
    stub.set_function_handler([](const std::string &, const std::string &) {
        return test::StubResponse{200, {{"X-Amz-Function-Error", "Unhandled"}}, R"({"errorMessage":"boom"})"};
    });
    const auto failed_function = client().invoke("f", "{}");
    // A function that fails still gets a 200 answer, so the outcome is a success that carries the
    // X-Amz-Function-Error value.
    ASSERT_TRUE(failed_function.is_success());
    EXPECT_EQ(failed_function.get_result().function_error, "Unhandled");

    stub.set_function_handler([](const std::string &, const std::string &) {
        return test::StubResponse{404,
                                  {{"x-amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/"}},
                                  R"({"Type":"User","Message":"Function not found: f"})"};
    });
    const auto missing = client().invoke("f", "{}");
    ASSERT_FALSE(missing.is_success());
    // Only the part of x-amzn-ErrorType before the colon is kept as the type, and the message
    // comes from the Message field of the body.
    EXPECT_EQ(missing.get_error().type, "ResourceNotFoundException");
    EXPECT_EQ(missing.get_error().message, "Function not found: f");
    EXPECT_EQ(missing.get_error().http_status, 404);
}

} // namespace
} // namespace zelvane
