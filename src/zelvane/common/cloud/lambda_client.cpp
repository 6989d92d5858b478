// Lambda invocations.
#include "zelvane/common/cloud/lambda_client.h"

#include "zelvane/common/cloud/aws_encoding.h"
#include "zelvane/common/cloud/cloud_http_client.h"
#include "zelvane/common/cloud/json_protocol_errors.h"

namespace zelvane {

// The cancel flag and MAX_FUNCTION_ANSWER_BYTES go into the options of one HTTP client that every
// invocation then shares.
LambdaClient::LambdaClient(const CloudSettings &settings, std::shared_ptr<CredentialsProvider> credentials,
                           std::shared_ptr<std::atomic<bool>> cancel)
    : settings_(settings), credentials_(std::move(credentials)),
      http_(std::make_unique<CloudHttpClient>(
          CloudHttpClient::options_from(settings, std::move(cancel), MAX_FUNCTION_ANSWER_BYTES))) {}

LambdaClient::~LambdaClient() = default;

CloudOutcome<LambdaInvokeResult> LambdaClient::invoke(const std::string &function_name, const std::string &payload,
                                                      const std::string &log_type,
                                                      const std::string &content_type) const {
    CloudHttpRequest request;
    request.method = "POST";
    request.endpoint = settings_.lambda_endpoint;
    request.path = "/2015-03-31/functions/" + uri_encode(function_name) + "/invocations";
    request.headers.emplace_back("Content-Type", content_type);
    request.headers.emplace_back("X-Amz-Invocation-Type", "RequestResponse");
    request.headers.emplace_back("X-Amz-Log-Type", log_type);
    request.body = payload;
    request.idempotent = false; // an invocation must not run twice
    // Signed for the configured region with service name "lambda"; error answers are read by
    // parse_json_protocol_error into the outcome's error.
    auto outcome = http_->send_signed(request, parse_json_protocol_error, {settings_.region, "lambda"}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    auto &response = outcome.get_result();
    LambdaInvokeResult result;
    result.status_code = response.status;
    // A function's own failure is reported only through this header, so callers must check
    // function_error as well as the outcome.
    result.function_error = response.header("x-amz-function-error");
    // A missing header or text that does not decode gives an empty log_result rather than an
    // error.
    result.log_result = base64_decode(response.header("x-amz-log-result")).value_or(std::string());
    // Moved out of the outcome's response, which is left without its body.
    result.payload = std::move(response.body);
    return result;
}

} // namespace zelvane
