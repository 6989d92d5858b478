// The result of one cloud call: a value, or the service's error type and message.
// Value types: any thread, one writer at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zelvane {

// What went wrong. `type` is the service's error code ("ConditionalCheckFailedException", "NoSuchKey") or, when no
// answer came, one of ours: "NetworkError", "RequestTimeout", "RequestCancelled", "InvalidResponse",
// "CredentialsError", "InvalidRequest" (a request that cannot be sent as asked). `http_status` is 0 when no answer
// came.
struct CloudError {
    std::string type;
    std::string message;
    long http_status = 0;
    // Whether trying the same call again may succeed (network trouble, time-out, 5xx, throttling).
    bool retryable = false;
};

// Value-or-error. Calls never throw for a failed request; they return a failed outcome instead.
template <typename T> class CloudOutcome {
public:
    CloudOutcome(T value) : value_(std::move(value)) {}
    CloudOutcome(CloudError error) : error_(std::move(error)) {}

    bool is_success() const { return value_.has_value(); }
    explicit operator bool() const { return is_success(); }

    // Only on success.
    const T &get_result() const & { return *value_; }
    T &get_result() & { return *value_; }
    T &&get_result() && { return std::move(*value_); }

    // Empty type and message on success.
    const CloudError &get_error() const { return error_; }

private:
    std::optional<T> value_;
    CloudError error_;
};

// For calls whose success carries nothing.
struct NoResult {};

} // namespace zelvane
