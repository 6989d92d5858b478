// A loopback stand-in for the identity pool (Cognito Identity GetId, GetCredentialsForIdentity) and remote
// functions (Lambda Invoke), answering in the services' JSON and counting what it was asked.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "support/stub_http_server.h"

namespace zelvane::test {

class CloudServiceStub {
public:
    // Replies to one invocation: function name and payload in, the reply (status and body) out.
    using FunctionHandler = std::function<StubResponse(const std::string &function, const std::string &payload)>;

    CloudServiceStub();

    std::string endpoint() const { return server_.endpoint(); }
    StubHttpServer &server() { return server_; }

    // Keys handed out; s3rver accepts only the access key "S3RVER". Each credential answer adds its number to
    // the session token ("stub-token-1", ...).
    void set_access_key(const std::string &access_key);
    void set_credentials_lifetime_s(long seconds);
    // Identity answers become this error (type, message, HTTP status) until cleared with an empty type.
    void fail_identity(const std::string &type, const std::string &message = "stub failure", int status = 400);
    void set_function_handler(FunctionHandler handler);

    int get_id_calls() const;
    int credentials_calls() const;
    int invocations() const;
    std::string last_session_token() const;

private:
    StubResponse answer(const StubRequest &request);

    mutable std::mutex mutex_;
    std::string access_key_ = "S3RVER";
    long lifetime_s_ = 3600;
    std::string fail_type_;
    std::string fail_message_;
    int fail_status_ = 400;
    int get_id_calls_ = 0;
    int credentials_calls_ = 0;
    int invocations_ = 0;
    std::string last_token_;
    FunctionHandler function_handler_;
    StubHttpServer server_;
};

} // namespace zelvane::test
