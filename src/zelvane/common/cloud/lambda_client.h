// Remote functions (Lambda Invoke, signed POST).
// Threads: any thread may call `invoke`, several at once: the settings never change, the HTTP client lends each call
// its own handle under a mutex, and the credentials provider guards itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zelvane/common/cloud/cloud_outcome.h"
#include "zelvane/common/cloud/cloud_settings.h"

namespace zelvane {

class CloudHttpClient;
class CredentialsProvider;

struct LambdaInvokeResult {
    long status_code = 0;
    // The function's reply as it came.
    std::string payload;
    // "Unhandled" or "Handled" when the function itself failed; empty otherwise.
    std::string function_error;
    // The decoded tail of the function's log, when asked for with "Tail".
    std::string log_result;
};

// Safe for concurrent calls.
class LambdaClient {
public:
    LambdaClient(const CloudSettings &settings, std::shared_ptr<CredentialsProvider> credentials,
                 std::shared_ptr<std::atomic<bool>> cancel = {});
    ~LambdaClient();

    // A synchronous invocation ("RequestResponse"); `log_type` "Tail" or "None".
    CloudOutcome<LambdaInvokeResult> invoke(const std::string &function_name, const std::string &payload,
                                            const std::string &log_type = "None",
                                            const std::string &content_type = "application/json") const;

private:
    CloudSettings settings_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::unique_ptr<CloudHttpClient> http_;
};

} // namespace zelvane
