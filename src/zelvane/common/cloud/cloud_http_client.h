// One HTTP exchange with a cloud service over libcurl: signing, time-outs, retries and cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zelvane/common/cloud/aws_encoding.h"
#include "zelvane/common/cloud/cloud_outcome.h"
#include "zelvane/common/cloud/credentials_provider.h"

namespace zelvane {

struct CloudSettings;

struct CloudHttpRequest {
    std::string method = "GET";
    // Scheme, host, optional port and optional base path: "https://s3.us-east-1.amazonaws.com".
    std::string endpoint;
    // Already URI-encoded, starting with '/'.
    std::string path = "/";
    // Plain names and values; encoded and sorted when sent.
    QueryParams query;
    // Sent in this order. Content-Type belongs here for requests with a body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body of a 2xx answer is handed over piece by piece instead of being kept; returning false
    // aborts the transfer.
    std::function<bool(std::string_view)> on_body;
    // When not 0: a 2xx answer longer than this (declared or received) ends the transfer as soon as that shows and
    // the call fails with "InvalidResponse", so that a peer can never make the caller hold or read more than it asked
    // for. When 0, a kept body is held to the client's max_answer_bytes; a streamed one has no limit here (its
    // receiver bounds it).
    std::uint64_t max_body_bytes = 0;
    // False for a request that must not take effect twice (a conditional write, a function invocation): it is tried
    // again only when it surely never reached the server.
    bool idempotent = true;
};

struct CloudHttpResponse {
    long status = 0;
    // Header names in lower case; the last value of a repeated header.
    std::map<std::string, std::string> headers;
    std::string body;

    // Empty when absent.
    std::string header(const std::string &lower_case_name) const;
};

// Region and service name of a signed request ("us-east-1", "s3").
struct SigningScope {
    std::string region;
    std::string service;
};

// Turns a non-2xx answer into the service's error type and message; protocol specific.
using ErrorParser = std::function<CloudError(const CloudHttpResponse &)>;

// libcurl's process-wide set-up (and SIGPIPE ignored), once; for other code that drives libcurl itself.
void ensure_curl_initialized();

// Answers of every service are held to these before anything parses them: far above any real answer, far below what
// would hurt the program.
constexpr std::uint64_t MAX_TABLE_ANSWER_BYTES = 16ULL << 20;    // a table query page is at most 1 MB
constexpr std::uint64_t MAX_IDENTITY_ANSWER_BYTES = 64ULL << 10; // an identity or its keys: a few kilobytes
constexpr std::uint64_t MAX_FUNCTION_ANSWER_BYTES = 8ULL << 20;  // a function's answer is at most 6 MB
constexpr std::uint64_t MAX_OTHER_ANSWER_BYTES = 16ULL << 20;
// All header lines of one exchange together: real answers have a few kilobytes; below libcurl's own bound (300 KiB),
// so that an answer past it is an invalid answer, not a network error tried again.
constexpr std::uint64_t MAX_ANSWER_HEADER_BYTES = 256ULL << 10;

class CloudHttpClient {
public:
    struct Options {
        long connect_timeout_ms = 1000;
        long request_timeout_ms = 3000;
        int max_attempts = 3;
        // Set to abort transfers under way and refuse new ones ("RequestCancelled").
        std::shared_ptr<std::atomic<bool>> cancel;
        // The bound of a kept 2xx body when the request gives none.
        std::uint64_t max_answer_bytes = MAX_OTHER_ANSWER_BYTES;
    };

    explicit CloudHttpClient(Options options);
    static Options options_from(const CloudSettings &settings, std::shared_ptr<std::atomic<bool>> cancel = {},
                                std::uint64_t max_answer_bytes = MAX_OTHER_ANSWER_BYTES);
    ~CloudHttpClient();

    CloudHttpClient(const CloudHttpClient &) = delete;
    CloudHttpClient &operator=(const CloudHttpClient &) = delete;

    // An unsigned exchange. A 2xx answer is a success; any other answer, a transfer failure or a time-out is a
    // failed outcome with a message, tried again up to max_attempts when it may pass. An answer past its bounds
    // (body or headers) is "InvalidResponse", never tried again.
    CloudOutcome<CloudHttpResponse> send(const CloudHttpRequest &request, const ErrorParser &parse_error) const;

    // The same, signed with AWS Signature Version 4 for the scope. Adds x-amz-content-sha256 and, for temporary
    // credentials, X-Amz-Security-Token.
    CloudOutcome<CloudHttpResponse> send_signed(const CloudHttpRequest &request, const ErrorParser &parse_error,
                                                const SigningScope &scope, CredentialsProvider &credentials) const;

    const Options &options() const { return options_; }

private:
    struct HandlePool;

    CloudOutcome<CloudHttpResponse> send_with_retries(const CloudHttpRequest &request, const ErrorParser &parse_error,
                                                      const SigningScope *scope,
                                                      const AwsCredentials *credentials) const;
    CloudOutcome<CloudHttpResponse> send_once(const CloudHttpRequest &request, const ErrorParser &parse_error,
                                              const SigningScope *scope, const AwsCredentials *credentials,
                                              bool &body_delivered, bool &request_sent) const;
    bool cancelled() const;

    Options options_;
    std::unique_ptr<HandlePool> pool_;
};

} // namespace zelvane
