// Cognito Identity requests and answers.
#include "zelvane/common/cloud/cognito_identity_client.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "zelvane/common/cloud/answer_json.h"
#include "zelvane/common/cloud/cloud_http_client.h"
#include "zelvane/common/cloud/json_protocol_errors.h"

namespace zelvane {
namespace {

// A malformed answer is never retryable and has http_status 0.
CloudError invalid(const std::string &what) {
    return CloudError{"InvalidResponse", what, 0, false};
}

} // namespace

// The client's answers are bounded by MAX_IDENTITY_ANSWER_BYTES, and every call is aborted once
// the shared cancel flag is set.
CognitoIdentityClient::CognitoIdentityClient(const CloudSettings &settings, std::shared_ptr<std::atomic<bool>> cancel)
    : settings_(settings), http_(std::make_unique<CloudHttpClient>(
                               CloudHttpClient::options_from(settings, std::move(cancel), MAX_IDENTITY_ANSWER_BYTES))) {
}

CognitoIdentityClient::~CognitoIdentityClient() = default;

// Every operation is an unsigned POST that differs only in the X-Amz-Target suffix and the JSON
// body. A non-2xx answer becomes its error through parse_json_protocol_error; on success only the
// answer body is returned, moved out of the response.
CloudOutcome<std::string> CognitoIdentityClient::call(const std::string &operation, const std::string &body) const {
    CloudHttpRequest request;
    request.method = "POST";
    request.endpoint = settings_.cognito_endpoint;
    request.headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
    request.headers.emplace_back("X-Amz-Target", "AWSCognitoIdentityService." + operation);
    request.body = body;
    auto outcome = http_->send(request, parse_json_protocol_error);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    return std::move(outcome.get_result().body);
}

CloudOutcome<std::string> CognitoIdentityClient::get_id(const std::string &account_id,
                                                        const std::string &identity_pool_id) const {
    nlohmann::json body = {{"IdentityPoolId", identity_pool_id}};
    // AccountId is sent only when it is non-empty.
    if (!account_id.empty()) {
        body["AccountId"] = account_id;
    }
    auto answer = call("GetId", body.dump());
    if (!answer.is_success()) {
        return answer.get_error();
    }
    const auto json = parse_answer_json(answer.get_result());
    // Only an object whose IdentityId is a string is accepted; any other value, including a
    // non-object result of parse_answer_json, is InvalidResponse.
    if (!json.is_object() || !json.contains("IdentityId") || !json["IdentityId"].is_string()) {
        return invalid("GetId answer holds no IdentityId");
    }
    return json["IdentityId"].get<std::string>();
}

CloudOutcome<AwsCredentials> CognitoIdentityClient::get_credentials_for_identity(const std::string &identity_id) const {
    auto answer = call("GetCredentialsForIdentity", nlohmann::json{{"IdentityId", identity_id}}.dump());
    if (!answer.is_success()) {
        return answer.get_error();
    }
    const auto json = parse_answer_json(answer.get_result());
    if (!json.is_object() || !json.contains("Credentials") || !json["Credentials"].is_object()) {
        return invalid("GetCredentialsForIdentity answer holds no Credentials");
    }
    const auto &keys = json["Credentials"];
    // A missing or non-string field yields an empty string. The checks below reject empty keys,
    // while an empty session token passes and is then not sent.
    const auto text = [&](const char *name) {
        const auto found = keys.find(name);
        return found != keys.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    AwsCredentials credentials;
    credentials.access_key_id = text("AccessKeyId");
    credentials.secret_access_key = text("SecretKey");
    credentials.session_token = text("SessionToken");
    const auto expiration = keys.find("Expiration");
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty() || expiration == keys.end() ||
        !expiration->is_number()) {
        return invalid("GetCredentialsForIdentity answer lacks keys or expiry");
    }
    // Expiration is read as seconds since the epoch and may carry a fraction. Example:
    // 1700000000.5 becomes a time_point that many seconds after the epoch, at the resolution of
    // system_clock. NaN, infinities, negative values and values above 1e11 are rejected.
    const double seconds = expiration->get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) {
        return invalid("GetCredentialsForIdentity answer has an unusable expiry");
    }
    credentials.expiration = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    return credentials;
}

} // namespace zelvane
