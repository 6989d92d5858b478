// HTTP exchanges with the cloud services over libcurl.
#include "zelvane/common/cloud/cloud_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/cloud/cloud_settings.h"

namespace zelvane {
namespace {

constexpr std::size_t KEPT_HANDLES = 8;
// The part of an error answer that is kept for its message; the rest is never read.
constexpr std::size_t MAX_ERROR_BODY = 1 << 20;
// A transfer that stays below this many bytes per second for the request time-out is given up: a peer that is
// silent or sends a byte now and then holds a caller for seconds, not for the whole transfer cap.
constexpr long MIN_BYTES_PER_SECOND = 1024;
// A transfer still under way after this long is given up whatever its speed.
constexpr long TRANSFER_CAP_MS = 10 * 60 * 1000;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A peer that closes a TLS connection while we write must give an error, not end the program.
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(SIGPIPE, SIG_IGN);
        }
    });
}

std::string to_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Host (with any port) and base path of an endpoint "scheme://host[:port][/base]"; the base path without its
// trailing slashes, as the URL is built.
std::pair<std::string, std::string> split_endpoint(const std::string &endpoint) {
    const auto scheme_end = endpoint.find("://");
    const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto path_start = endpoint.find('/', host_start);
    std::string host =
        endpoint.substr(host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
    std::string base = path_start == std::string::npos ? std::string() : endpoint.substr(path_start);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return {host, base};
}

bool has_header(const CloudHttpRequest &request, const std::string &lower_name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto &header) { return to_lower(header.first) == lower_name; });
}

struct Transfer {
    CURL *handle = nullptr;
    const CloudHttpRequest *request = nullptr;
    CloudHttpResponse response;
    const std::atomic<bool> *cancel = nullptr;
    bool body_delivered = false;
    bool refused_by_receiver = false;
    // A 2xx body passed request->max_body_bytes.
    bool too_long = false;
    // An error answer was cut at MAX_ERROR_BODY; what was kept still tells the error.
    bool error_body_cut = false;
    // The header lines passed MAX_ANSWER_HEADER_BYTES.
    bool headers_too_long = false;
    // The bound of a 2xx body: the request's, else the client's for a kept body, else none (0).
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    std::uint64_t header_bytes = 0;
};

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const std::string_view line(data, size * count);
    // Counted over every answer of the exchange (redirects, "100 Continue"): a peer sending header lines without end
    // is cut off here.
    if (line.size() > MAX_ANSWER_HEADER_BYTES - transfer->header_bytes) {
        transfer->headers_too_long = true;
        return 0;
    }
    transfer->header_bytes += line.size();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after "100 Continue" for instance): forget the headers of the one before.
        transfer->response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers[to_lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
}

// Whether a 2xx answer may go on with `bytes` more: never past the request's limit, declared or received.
bool within_limit(Transfer &transfer, size_t bytes) {
    const std::uint64_t limit = transfer.limit;
    if (limit == 0)
        return true;
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if ((declared > 0 && static_cast<std::uint64_t>(declared) > limit) || bytes > limit - transfer.received) {
        transfer.too_long = true;
        return false;
    }
    transfer.received += bytes;
    return true;
}

size_t on_data(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    if (!success) {
        const size_t room = MAX_ERROR_BODY - transfer->response.body.size();
        transfer->response.body.append(data, std::min(bytes, room));
        if (bytes > room) {
            transfer->error_body_cut = true;
            return 0;
        }
        return bytes;
    }
    if (!within_limit(*transfer, bytes))
        return 0;
    if (transfer->request->on_body) {
        transfer->body_delivered = true;
        if (!transfer->request->on_body(std::string_view(data, bytes))) {
            transfer->refused_by_receiver = true;
            return 0;
        }
        return bytes;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// libcurl asks at least once a second, also while the peer is silent: a closing owner never waits for a time-out.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto *transfer = static_cast<Transfer *>(user);
    return (transfer->cancel != nullptr && transfer->cancel->load()) || cancel_requested() ? 1 : 0;
}

bool is_throttling(const std::string &type) {
    static const char *const kinds[] = {"Throttling",
                                        "ThrottlingException",
                                        "ThrottledException",
                                        "RequestThrottledException",
                                        "TooManyRequestsException",
                                        "ProvisionedThroughputExceededException",
                                        "RequestLimitExceeded",
                                        "SlowDown",
                                        "RequestTimeout",
                                        "RequestTimeoutException",
                                        "PriorRequestNotComplete"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char *kind) { return type == kind; });
}

CloudError transfer_error(CURLcode code, const char *details, bool refused_by_receiver) {
    CloudError error;
    error.message = details[0] != '\0' ? std::string(details) : std::string(curl_easy_strerror(code));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        error.type = "RequestTimeout";
        error.retryable = true;
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        error.type = "RequestCancelled";
        error.message = "The request was cancelled";
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
        error.type = "NetworkError";
        error.retryable = true;
        break;
    case CURLE_WRITE_ERROR:
        error.type = refused_by_receiver ? "WriteError" : "NetworkError";
        break;
    default:
        error.type = "NetworkError";
        break;
    }
    return error;
}

void replace_all(std::string &text, const std::string &secret) {
    if (secret.empty()) {
        return;
    }
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[redacted]");
    }
}

// Error answers become messages that are logged (and logs may be uploaded); one that repeats the request must not
// carry the keys or the token along. Done before parsing, which may cut the text and leave a token's head.
void redact_credentials(CloudHttpResponse &response, const AwsCredentials &credentials) {
    for (const std::string *secret :
         {&credentials.session_token, &credentials.secret_access_key, &credentials.access_key_id}) {
        replace_all(response.body, *secret);
        for (auto &header : response.headers) {
            replace_all(header.second, *secret);
        }
    }
}

} // namespace

void ensure_curl_initialized() {
    global_init();
}

std::string CloudHttpResponse::header(const std::string &lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
}

struct CloudHttpClient::HandlePool {
    std::mutex mutex;
    std::vector<CURL *> handles;

    ~HandlePool() {
        for (CURL *handle : handles) {
            curl_easy_cleanup(handle);
        }
    }

    CURL *take() {
        {
            std::lock_guard lock(mutex);
            if (!handles.empty()) {
                CURL *handle = handles.back();
                handles.pop_back();
                curl_easy_reset(handle);
                return handle;
            }
        }
        return curl_easy_init();
    }

    // Handles are kept so that their connections are reused by the next request.
    void give(CURL *handle) {
        std::lock_guard lock(mutex);
        if (handles.size() < KEPT_HANDLES) {
            handles.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }
};

CloudHttpClient::CloudHttpClient(Options options)
    : options_(std::move(options)), pool_(std::make_unique<HandlePool>()) {
    global_init();
    options_.max_attempts = std::max(1, options_.max_attempts);
}

CloudHttpClient::~CloudHttpClient() = default;

CloudHttpClient::Options CloudHttpClient::options_from(const CloudSettings &settings,
                                                       std::shared_ptr<std::atomic<bool>> cancel,
                                                       std::uint64_t max_answer_bytes) {
    Options options;
    options.max_answer_bytes = max_answer_bytes;
    options.connect_timeout_ms = settings.connect_timeout_ms;
    options.request_timeout_ms = settings.request_timeout_ms;
    options.max_attempts = settings.max_attempts;
    options.cancel = std::move(cancel);
    return options;
}

bool CloudHttpClient::cancelled() const {
    // The client's own flag (its login goes away) or the calling thread's owner closing (a backend, a view).
    return (options_.cancel && options_.cancel->load()) || cancel_requested();
}

CloudOutcome<CloudHttpResponse> CloudHttpClient::send(const CloudHttpRequest &request,
                                                      const ErrorParser &parse_error) const {
    return send_with_retries(request, parse_error, nullptr, nullptr);
}

CloudOutcome<CloudHttpResponse> CloudHttpClient::send_signed(const CloudHttpRequest &request,
                                                             const ErrorParser &parse_error, const SigningScope &scope,
                                                             CredentialsProvider &credentials) const {
    auto keys = credentials.get_credentials();
    if (!keys.is_success()) {
        return keys.get_error();
    }
    return send_with_retries(request, parse_error, &scope, &keys.get_result());
}

CloudOutcome<CloudHttpResponse> CloudHttpClient::send_with_retries(const CloudHttpRequest &request,
                                                                   const ErrorParser &parse_error,
                                                                   const SigningScope *scope,
                                                                   const AwsCredentials *credentials) const {
    for (int attempt = 1;; ++attempt) {
        bool body_delivered = false;
        bool request_sent = false;
        auto outcome = send_once(request, parse_error, scope, credentials, body_delivered, request_sent);
        if (outcome.is_success() || !outcome.get_error().retryable || body_delivered ||
            attempt >= options_.max_attempts) {
            return outcome;
        }
        // A request that went out may have taken effect even when no good answer came back (a server error after
        // the write, a lost answer, a time-out). Sending a conditional write again would then report the failed
        // condition of its own first attempt, and an invocation would run twice; such requests are tried again only
        // when not one byte of them left this machine (no connection, no name, no TLS session).
        if (!request.idempotent && request_sent) {
            return outcome;
        }
        // Exponential back-off, cut short by cancellation.
        const auto pause = std::chrono::milliseconds(std::min(1000, 50 << (attempt - 1)));
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
            if (cancelled()) {
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

CloudOutcome<CloudHttpResponse> CloudHttpClient::send_once(const CloudHttpRequest &request,
                                                           const ErrorParser &parse_error, const SigningScope *scope,
                                                           const AwsCredentials *credentials, bool &body_delivered,
                                                           bool &request_sent) const {
    if (cancelled()) {
        return CloudError{"RequestCancelled", "The request was cancelled", 0, false};
    }
    CURL *handle = pool_->take();
    if (handle == nullptr) {
        return CloudError{"NetworkError", "Unable to create a transfer handle", 0, false};
    }

    Transfer transfer;
    transfer.handle = handle;
    transfer.request = &request;
    transfer.cancel = options_.cancel.get();
    transfer.limit = request.max_body_bytes != 0 ? request.max_body_bytes
                     : request.on_body           ? 0
                                                 : options_.max_answer_bytes;

    std::string url = request.endpoint;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += request.path.empty() ? std::string("/") : request.path;
    const std::string query = canonical_query_string(request.query);
    if (!query.empty()) {
        url += '?';
        url += query;
    }

    std::vector<std::pair<std::string, std::string>> sent_headers = request.headers;
    const bool sends_body = request.method == "POST" || request.method == "PUT";
    if (sends_body && !has_header(request, "content-type")) {
        sent_headers.emplace_back("Content-Type", "application/octet-stream");
    }
    if (scope != nullptr && credentials != nullptr) {
        // Signed here rather than by the transfer library, which signs the path as sent; services other than
        // storage expect it encoded once more (a function's ARN holds ':', sent as "%3A", signed as "%253A").
        const std::string payload_hash = sha256_hex(request.body);
        const std::string date = amz_date(std::chrono::system_clock::now()).value_or(std::string());
        const auto [host, base_path] = split_endpoint(request.endpoint);
        sent_headers.emplace_back("Host", host);
        sent_headers.emplace_back("X-Amz-Date", date);
        // The signature covers the payload through this header (S3 refuses requests without it).
        sent_headers.emplace_back("x-amz-content-sha256", payload_hash);
        if (!credentials->session_token.empty()) {
            sent_headers.emplace_back("X-Amz-Security-Token", credentials->session_token);
        }
        const std::string path = base_path + (request.path.empty() ? std::string("/") : request.path);
        sent_headers.emplace_back("Authorization",
                                  sigv4_authorization(request.method, sigv4_canonical_path(path, scope->service), query,
                                                      sent_headers, payload_hash, date, scope->region, scope->service,
                                                      credentials->access_key_id, credentials->secret_access_key));
    }
    curl_slist *headers = nullptr;
    for (const auto &[name, value] : sent_headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }

    char details[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, details);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    // A silent or trickling peer is given up after the request time-out; large bodies may take longer as long as
    // bytes flow.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, MIN_BYTES_PER_SECOND);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (options_.request_timeout_ms + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, TRANSFER_CAP_MS);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");

    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    long request_bytes = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
    request_sent = request_bytes > 0 || transfer.response.status != 0;
    curl_slist_free_all(headers);
    // The handle still points at this call's buffers; the next user resets it before use.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    pool_->give(handle);
    body_delivered = transfer.body_delivered;

    const long status = transfer.response.status;
    if (transfer.headers_too_long) {
        return CloudError{"InvalidResponse",
                          "The answer's headers are longer than " + std::to_string(MAX_ANSWER_HEADER_BYTES) + " bytes",
                          status, false};
    }
    if (transfer.too_long) {
        return CloudError{"InvalidResponse",
                          "The answer is longer than the " + std::to_string(transfer.limit) + " bytes asked for",
                          status, false};
    }
    // An error answer cut short still says what went wrong; any other transfer failure is the error itself.
    if (code != CURLE_OK && !transfer.error_body_cut) {
        return transfer_error(code, details, transfer.refused_by_receiver);
    }
    if (status >= 200 && status < 300) {
        return std::move(transfer.response);
    }
    if (credentials != nullptr) {
        redact_credentials(transfer.response, *credentials);
    }
    CloudError error = parse_error ? parse_error(transfer.response) : CloudError{};
    error.http_status = status;
    if (error.type.empty()) {
        error.type = "HttpError" + std::to_string(status);
    }
    if (error.message.empty()) {
        error.message = "HTTP status " + std::to_string(status);
    }
    error.retryable = status >= 500 || status == 429 || is_throttling(error.type);
    return error;
}

} // namespace zelvane
