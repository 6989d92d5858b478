// Identity-pool and remote-function answers of the test stub.
#include "support/cloud_service_stub.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace zelvane::test {
namespace {

// Every identity answer is built here: the caller gives only the HTTP status and the JSON object,
// which is serialised with dump() under the identity service's JSON 1.1 content type.
StubResponse json_answer(int status, const nlohmann::json &body) {
    StubResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
    response.body = body.dump();
    return response;
}

} // namespace

// Until set_function_handler replaces it, every invocation gets this success reply, whatever the
// function or payload. function_handler_ is declared before server_, so it is set before the
// server is constructed.
CloudServiceStub::CloudServiceStub()
    : function_handler_([](const std::string &, const std::string &) {
          StubResponse response;
          response.headers.emplace_back("Content-Type", "application/json");
          response.headers.emplace_back("X-Amz-Log-Result", "c3R1YiBsb2c=");
          response.body = R"({"status": "success", "message": ""})";
          return response;
      }),
      server_([this](const StubRequest &request) { return answer(request); }) {}

// The setters and counters take mutex_ because answer reads and writes the same fields under that
// lock.
void CloudServiceStub::set_access_key(const std::string &access_key) {
    std::lock_guard lock(mutex_);
    access_key_ = access_key;
}

void CloudServiceStub::set_credentials_lifetime_s(long seconds) {
    std::lock_guard lock(mutex_);
    lifetime_s_ = seconds;
}

// answer checks only whether fail_type_ is empty, so calling this with an empty type ends the
// failures.
void CloudServiceStub::fail_identity(const std::string &type, const std::string &message, int status) {
    std::lock_guard lock(mutex_);
    fail_type_ = type;
    fail_message_ = message;
    fail_status_ = status;
}

void CloudServiceStub::set_function_handler(FunctionHandler handler) {
    std::lock_guard lock(mutex_);
    function_handler_ = std::move(handler);
}

int CloudServiceStub::get_id_calls() const {
    std::lock_guard lock(mutex_);
    return get_id_calls_;
}

int CloudServiceStub::credentials_calls() const {
    std::lock_guard lock(mutex_);
    return credentials_calls_;
}

int CloudServiceStub::invocations() const {
    std::lock_guard lock(mutex_);
    return invocations_;
}

std::string CloudServiceStub::last_session_token() const {
    std::lock_guard lock(mutex_);
    return last_token_;
}

// Function invocations are matched by method and path first. Everything else must carry an
// identity-service X-Amz-Target and is dispatched on that target's full name.
StubResponse CloudServiceStub::answer(const StubRequest &request) {
    const std::string target = request.header("X-Amz-Target");
    const std::string prefix = "/2015-03-31/functions/";
    if (request.method == "POST" && request.path.rfind(prefix, 0) == 0) {
        // The handler is copied under the lock and called after it is released. std::mutex is not
        // recursive, so a handler that calls the stub's counters or setters would deadlock
        // otherwise.
        FunctionHandler handler;
        {
            std::lock_guard lock(mutex_);
            ++invocations_;
            handler = function_handler_;
        }
        // The function name is the path segment after the prefix:
        // "/2015-03-31/functions/f1/invocations" gives "f1".
        std::string function = request.path.substr(prefix.size());
        function = function.substr(0, function.find('/'));
        return handler(function, request.body);
    }
    // These requests are turned away before the lock is taken, so they touch no counter and ignore
    // fail_identity.
    if (target.rfind("AWSCognitoIdentityService.", 0) != 0) {
        return json_answer(400, {{"__type", "UnknownOperationException"}, {"message", "not a stubbed call"}});
    }
    // Because allow_exceptions is false, a malformed body gives a discarded value instead of
    // throwing, and is_object() is then false.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    // The failure is returned before any counter moves, so failed identity calls are not counted.
    if (!fail_type_.empty()) {
        return json_answer(fail_status_, {{"__type", fail_type_}, {"message", fail_message_}});
    }
    if (target == "AWSCognitoIdentityService.GetId") {
        ++get_id_calls_;
        if (!body.is_object() || !body.contains("IdentityPoolId")) {
            return json_answer(400, {{"__type", "InvalidParameterException"}, {"message", "no pool"}});
        }
        // Identity ids carry the call count: the second GetId gets "us-east-1:stub-identity-2".
        return json_answer(200, {{"IdentityId", "us-east-1:stub-identity-" + std::to_string(get_id_calls_)}});
    }
    if (target == "AWSCognitoIdentityService.GetCredentialsForIdentity") {
        ++credentials_calls_;
        // Expiration is in Unix seconds as a double: now plus the lifetime. With the default 3600
        // it lies one hour ahead.
        const auto expiry = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                            static_cast<double>(lifetime_s_);
        last_token_ = "stub-token-" + std::to_string(credentials_calls_);
        return json_answer(200, {{"IdentityId", body.value("IdentityId", "")},
                                 {"Credentials",
                                  {{"AccessKeyId", access_key_},
                                   {"SecretKey", "stub-secret-" + std::to_string(credentials_calls_)},
                                   {"SessionToken", last_token_},
                                   {"Expiration", expiry}}}});
    }
    // Any other identity target gets a 400 whose message names the target it did not know.
    return json_answer(400, {{"__type", "UnknownOperationException"}, {"message", target}});
}

} // namespace zelvane::test
