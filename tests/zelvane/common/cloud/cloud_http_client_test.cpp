/*
 * Tests CloudHttpClient's request signing and fault handling against local stub HTTP servers. The
 * Signing tests rebuild each request's Signature Version 4 canonical request from what the server
 * received and sign it with a separate HMAC chain written here, so the client's signer is checked
 * against independent code. The Faults tests give the client answers that fail, stall, trickle,
 * echo the credentials or never end. They check the error type, HTTP status, attempt count,
 * elapsed time and peak memory growth. The last tests push the table, identity and function
 * clients past the answer bound each one enforces.
 */
#include "zelvane/common/cloud/cloud_http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <sstream>

#include "support/node_emulator.h"
#include "support/peak_memory.h"
#include "support/stub_http_server.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/cloud/cognito_identity_client.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/cloud/json_protocol_errors.h"
#include "zelvane/common/cloud/lambda_client.h"
#include "zelvane/common/cloud/static_credentials_provider.h"

namespace zelvane {
namespace {

// Signature Version 4 written out here step by step, apart from the code under test.
std::string hmac_sha256(const std::string &key, const std::string &data) {
    // Computes HMAC-SHA256 of data under key and returns the raw digest bytes, not hex.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), out, &length);
    return std::string(reinterpret_cast<char *>(out), length);
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        // The high nibble comes first, then the low one, in lower case: byte 0xAB gives "ab".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256(const std::string &data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
    // Returns the digest as hex, the form used in the string to sign and in x-amz-content-sha256.
    return to_hex(std::string(reinterpret_cast<char *>(out), SHA256_DIGEST_LENGTH));
}

std::string signing_key(const std::string &secret, const std::string &day, const std::string &region,
                        const std::string &service) {
    // The key comes from four chained HMACs, each output keying the next: "AWS4" plus the secret
    // signs the day, then the region, then the service, and finally "aws4_request".
    return hmac_sha256(hmac_sha256(hmac_sha256(hmac_sha256("AWS4" + secret, day), region), service), "aws4_request");
}

std::string signature(const std::string &secret, const std::string &amz_date, const std::string &region,
                      const std::string &service, const std::string &canonical_request) {
    // The day is the leading 8 digits of amz_date.
    const std::string day = amz_date.substr(0, 8);
    // The string to sign has four lines: the algorithm, the time, the credential scope, and the
    // hex SHA-256 of the canonical request.
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + day + "/" + region + "/" + service +
                                "/aws4_request\n" + sha256(canonical_request);
    return to_hex(hmac_sha256(signing_key(secret, day, region, service), to_sign));
}

TEST(Signing, TheTestSignerReproducesThePublishedExample) {
    const std::string canonical = "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
                                  "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
                                  "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                                  "content-type;host;x-amz-date\n"
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Both the derived key and the final signature are checked against the reference values, so
    // the tests below can measure the client against this signer.
    EXPECT_EQ(to_hex(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
              "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
    EXPECT_EQ(signature("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830T123600Z", "us-east-1", "iam", canonical),
              "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// Holds the parts of an Authorization header, one field for each part of its credential scope.
struct Authorization {
    std::string key_id, day, region, service;
    std::vector<std::string> signed_headers;
    std::string signature;
};

Authorization parse_authorization(const std::string &header) {
    // The pattern accepts the comma separators with or without a following space and requires a
    // 64-digit lower-case hex signature.
    const std::regex form(
        R"(AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64}))");
    std::smatch match;
    Authorization parsed;
    if (!std::regex_match(header, match, form)) {
        // A malformed header records a failure and returns empty fields, so the checks that follow
        // fail instead of reading missing groups.
        ADD_FAILURE() << "not a SigV4 authorization: " << header;
        return parsed;
    }
    parsed.key_id = match[1];
    parsed.day = match[2];
    parsed.region = match[3];
    parsed.service = match[4];
    std::stringstream names(match[5].str());
    // SignedHeaders lists names joined by ';', so "host;x-amz-date" becomes two entries.
    for (std::string name; std::getline(names, name, ';');)
        parsed.signed_headers.push_back(name);
    parsed.signature = match[6];
    return parsed;
}

// canonical_query is the sorted, encoded query the server must receive; an empty token stands for
// long-lived keys with no session token, as the check on *c.token below shows.
struct SigningCase {
    const char *name;
    const char *method;
    const char *path;
    QueryParams query;
    const char *canonical_query;
    std::vector<std::pair<std::string, std::string>> headers;
    const char *body;
    const char *token;
    const char *service;
};

TEST(Signing, RequestsCarryTheSignatureOfTheirCanonicalRequest) {
    const SigningCase cases[] = {
        {"listing with a query that needs sorting and encoding, temporary credentials",
         "GET",
         "/bucket/a%20b/c.txt",
         {{"prefix", "x y/\xc3\xbc"}, {"list-type", "2"}, {"continuation-token", "a=b&c"}, {"Max", "1"}},
         "Max=1&continuation-token=a%3Db%26c&list-type=2&prefix=x%20y%2F%C3%BC",
         {},
         "",
         "session/token+with=odd chars",
         "s3"},
        {"object write with a body and metadata, long-lived keys",
         "PUT",
         "/bucket/logs/k.txt",
         {},
         "",
         {{"Content-Type", "text/plain"}, {"x-amz-meta-md5", "abc"}},
         "hello body",
         "",
         "s3"},
        {"invocation of a function named by its ARN",
         "POST",
         "/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Afunction%3Ath/invocations",
         {},
         "",
         {{"Content-Type", "application/json"}, {"X-Amz-Invocation-Type", "RequestResponse"}},
         R"({"type":"active"})",
         "tok",
         "lambda"},
        {"table call",
         "POST",
         "/",
         {},
         "",
         {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "DynamoDB_20120810.GetItem"}},
         R"({"TableName":"ZLC"})",
         "tok",
         "dynamodb"},
    };
    test::StubHttpServer server([](const test::StubRequest &) { return test::StubResponse{}; });
    CloudHttpClient client(CloudHttpClient::Options{});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        // Each case gets its own provider, so the session token can differ from case to case.
        StaticCredentialsProvider keys(AwsCredentials{"AKIDEXAMPLE", "secret/Key+1", c.token});
        CloudHttpRequest request;
        request.method = c.method;
        request.endpoint = server.endpoint();
        request.path = c.path;
        request.query = c.query;
        request.headers = c.headers;
        request.body = c.body;
        // The empty second argument passes no error parser; the region and the service make up the
        // credential scope.
        const auto outcome = client.send_signed(request, {}, {"eu-west-2", c.service}, keys);
        ASSERT_TRUE(outcome.is_success()) << outcome.get_error().message;
        ASSERT_EQ(server.request_count(), 1u);
        const auto sent = server.requests().front();

        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.query, c.canonical_query);
        EXPECT_EQ(sent.body, c.body);
        // Even an empty body is hashed, and this header carries that digest.
        EXPECT_EQ(sent.header("x-amz-content-sha256"), sha256(c.body));
        EXPECT_EQ(sent.header("X-Amz-Security-Token"), c.token);

        const auto auth = parse_authorization(sent.header("Authorization"));
        EXPECT_EQ(auth.key_id, "AKIDEXAMPLE");
        EXPECT_EQ(auth.region, "eu-west-2");
        EXPECT_EQ(auth.service, c.service);
        const std::string amz_date = sent.header("X-Amz-Date");
        // X-Amz-Date has 16 characters: 8 date digits, 'T', 6 time digits and 'Z'.
        ASSERT_EQ(amz_date.size(), 16u);
        EXPECT_EQ(auth.day, amz_date.substr(0, 8));
        // The host, the body hash and the time must always be signed, the token header only when a
        // token is sent, and every header the case adds, compared in lower case.
        std::vector<std::string> required = {"host", "x-amz-content-sha256", "x-amz-date"};
        if (*c.token != '\0')
            required.push_back("x-amz-security-token");
        for (const auto &[name, value] : c.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            required.push_back(lower);
        }
        for (const auto &name : required) {
            EXPECT_NE(std::find(auth.signed_headers.begin(), auth.signed_headers.end(), name),
                      auth.signed_headers.end())
                << name << " is not signed";
        }
        // Signed header names must be listed in sorted order, as the canonical request needs.
        EXPECT_TRUE(std::is_sorted(auth.signed_headers.begin(), auth.signed_headers.end()));

        // Every service but storage signs each path segment encoded once more than it is sent.
        std::string canonical_path = c.path;
        if (std::string(c.service) != "s3") {
            canonical_path.clear();
            // For example, "arn%3Aaws" becomes "arn%253Aaws".
            for (const char ch : std::string(c.path)) {
                canonical_path += ch == '%' ? std::string("%25") : std::string(1, ch);
            }
        }
        // The canonical request holds the method, path and query, then one "name:value" line per
        // signed header in listed order, a blank line, the names joined by ';', and the body hash.
        // Header values are taken from the request as it was received.
        std::string canonical = std::string(c.method) + "\n" + canonical_path + "\n" + c.canonical_query + "\n";
        std::string names;
        for (const auto &name : auth.signed_headers) {
            canonical += name + ":" + sent.header(name) + "\n";
            names += (names.empty() ? "" : ";") + name;
        }
        canonical += "\n" + names + "\n" + sha256(c.body);
        // The client's signature must equal the one this file's own signer computes over that
        // text.
        EXPECT_EQ(auth.signature, signature("secret/Key+1", amz_date, "eu-west-2", c.service, canonical));
    }
}

TEST(Signing, UnsignedRequestsCarryNoCredentials) {
    test::StubHttpServer server([](const test::StubRequest &) { return test::StubResponse{}; });
    CloudHttpClient client(CloudHttpClient::Options{});
    CloudHttpRequest request;
    request.method = "POST";
    request.endpoint = server.endpoint();
    request.body = "{}";
    // With send instead of send_signed, no Authorization or token header goes out.
    ASSERT_TRUE(client.send(request, {}).is_success());
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "");
    EXPECT_EQ(sent.header("X-Amz-Security-Token"), "");
}

// requests_seen is how many attempts the server must count; http_status is 0 where no HTTP answer
// arrived.
struct FaultCase {
    const char *name;
    std::function<test::StubResponse(const test::StubRequest &)> answer;
    const char *type;
    long http_status;
    std::size_t requests_seen;
};

// Each fault must end in a failed outcome with a message, in bounded time, after the allowed attempts.
TEST(Faults, ServerErrorsTimeOutsAndRefusedConnectionsGiveFailedOutcomes) {
    const FaultCase cases[] = {
        {"HTTP 500",
         [](const test::StubRequest &) {
             // With no service error in the body, the type falls back to a name built from the
             // status.
             return test::StubResponse{500, {}, "internal trouble"};
         },
         "HttpError500", 500, 2},
        {"HTTP 500 with a service error",
         [](const test::StubRequest &) {
             return test::StubResponse{500, {}, R"({"__type":"x#InternalServerError","message":"try later"})"};
         },
         "InternalServerError", 500, 2},
        {"silent server",
         [](const test::StubRequest &) {
             return test::StubResponse{200, {}, "", true};
         },
         "RequestTimeout", 0, 2},
        {"connection closed without answer",
         [](const test::StubRequest &) {
             return test::StubResponse{200, {}, "", false, true};
         },
         "NetworkError", 0, 2},
        {"client error is not retried",
         [](const test::StubRequest &) {
             // A 400 is not retried: the server sees one request, where the 500s and the transport
             // failures see two.
             return test::StubResponse{400, {}, R"({"__type":"x#ValidationException","message":"bad"})"};
         },
         "ValidationException", 400, 1},
    };
    CloudHttpClient::Options options;
    // Short time-outs and two attempts keep the slowest case, two 1 s request time-outs, well
    // inside the 15 s bound checked below.
    options.connect_timeout_ms = 500;
    options.request_timeout_ms = 1000;
    options.max_attempts = 2;
    CloudHttpClient client(options);
    // Takes the text after '#' in "__type" as the type and "message" as the message, so
    // "x#InternalServerError" gives "InternalServerError"; a body that does not match yields an
    // empty error.
    const ErrorParser parse = [](const CloudHttpResponse &response) {
        CloudError error;
        std::smatch match;
        if (std::regex_search(response.body, match,
                              std::regex(R"re("__type":"[^#"]*#([^"]+)","message":"([^"]*)")re"))) {
            error.type = match[1];
            error.message = match[2];
        }
        return error;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::StubHttpServer server(c.answer);
        CloudHttpRequest request;
        request.endpoint = server.endpoint();
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = client.send(request, parse);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        ASSERT_FALSE(outcome.is_success());
        EXPECT_EQ(outcome.get_error().type, c.type);
        EXPECT_EQ(outcome.get_error().http_status, c.http_status);
        EXPECT_FALSE(outcome.get_error().message.empty());
        EXPECT_EQ(server.request_count(), c.requests_seen);
    }

    CloudHttpRequest refused;
    // Nothing is expected to listen on this loopback port, so the connection is refused; "onnect"
    // matches the message whatever the case of its first letter.
    refused.endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    const auto outcome = client.send(refused, parse);
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(outcome.get_error().type, "NetworkError");
    EXPECT_NE(outcome.get_error().message.find("onnect"), std::string::npos) << outcome.get_error().message;
}

// A request that must not take effect twice goes out once when it may have reached the server; one that may be
// repeated is tried again.
TEST(Faults, RequestsThatMustNotRunTwiceAreNotSentAgainOnceTheyWentOut) {
    const struct {
        const char *name;
        test::StubHttpServer::Handler answer;
    } cases[] = {
        {"HTTP 500",
         [](const test::StubRequest &) {
             return test::StubResponse{500, {}, "internal trouble"};
         }},
        {"throttled",
         [](const test::StubRequest &) {
             return test::StubResponse{429, {}, "slow down"};
         }},
        {"connection closed without answer",
         [](const test::StubRequest &) {
             return test::StubResponse{200, {}, "", false, true};
         }},
    };
    CloudHttpClient::Options options;
    options.max_attempts = 3;
    CloudHttpClient client(options);
    for (const auto &c : cases) {
        for (const bool idempotent : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (idempotent ? ", may repeat" : ", must not run twice"));
            test::StubHttpServer server(c.answer);
            CloudHttpRequest request;
            request.method = "POST";
            request.endpoint = server.endpoint();
            request.body = "{}";
            request.idempotent = idempotent;
            EXPECT_FALSE(client.send(request, {}).is_success());
            // An idempotent request is sent max_attempts times, 3 here; one that must not run
            // twice is sent once, whether the server failed, throttled or dropped the connection
            // after receiving it.
            EXPECT_EQ(server.request_count(), idempotent ? 3u : 1u);
        }
    }
    // Never connected: nothing reached a server, and the outcome says so.
    CloudHttpRequest refused;
    refused.method = "POST";
    refused.idempotent = false;
    refused.endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    const auto outcome = client.send(refused, {});
    ASSERT_FALSE(outcome.is_success());
    // The refused connection still fails with NetworkError, even for a request marked
    // non-idempotent.
    EXPECT_EQ(outcome.get_error().type, "NetworkError");
}

// Error texts end up in log lines, and log lines are uploaded: an answer that repeats the request (a proxy's error
// page, a debugging echo) must not carry the keys or the session token into them.
TEST(Faults, ErrorAnswersThatRepeatTheRequestLoseTheCredentials) {
    // The token is long, but only its first 16 characters are searched for, so a token that was
    // only partly removed is found too.
    const std::string token = "FQoGZXIvYXdzEJr//////////wEaDOSESSIONTOKENPART" + std::string(400, 'T');
    const AwsCredentials keys{"AKIDSECRETID", "wJalrSecretAccessKey/Value", token};
    // Writes every received header back as "Name: value" lines, so the answer holds the
    // Authorization and token headers.
    const auto echo = [](const test::StubRequest &sent) {
        std::string text;
        for (const auto &[name, value] : sent.headers)
            text += name + ": " + value + "\n";
        return text;
    };
    struct Case {
        const char *name;
        std::function<test::StubResponse(const test::StubRequest &)> answer;
    } cases[] = {
        {"plain text",
         [&](const test::StubRequest &sent) {
             return test::StubResponse{400, {}, echo(sent)};
         }},
        {"service error",
         [&](const test::StubRequest &sent) {
             return test::StubResponse{403, {}, nlohmann::json{{"__type", "x#Denied"}, {"message", echo(sent)}}.dump()};
         }},
    };
    CloudHttpClient client(CloudHttpClient::Options{});
    StaticCredentialsProvider provider(keys);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::StubHttpServer server(c.answer);
        CloudHttpRequest request;
        request.method = "POST";
        request.endpoint = server.endpoint();
        request.body = "{}";
        const auto outcome =
            client.send_signed(request, parse_json_protocol_error, {"us-east-1", "dynamodb"}, provider);
        ASSERT_FALSE(outcome.is_success());
        const std::string &message = outcome.get_error().message;
        // "Host:" is still present, so the echoed text does reach the message and only the
        // credential values are removed from it.
        EXPECT_NE(message.find("Host:"), std::string::npos) << message;
        for (const std::string &secret : {keys.access_key_id, keys.secret_access_key, token.substr(0, 16)}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in " << message;
        }
    }
}

TEST(Faults, CancellationEndsATransferUnderWay) {
    test::StubHttpServer server([](const test::StubRequest &) { return test::StubResponse{200, {}, "", true}; });
    CloudHttpClient::Options options;
    options.request_timeout_ms = 60000;
    // The flag is shared between the options and the canceller thread.
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    CloudHttpClient client(options);
    std::thread canceller([&] {
        // Cancels only once the request has reached the server, so the cancellation stops a
        // transfer already under way.
        while (server.request_count() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        options.cancel->store(true);
    });
    CloudHttpRequest request;
    request.endpoint = server.endpoint();
    const auto outcome = client.send(request, {});
    canceller.join();
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(outcome.get_error().type, "RequestCancelled");
    // The flag stays set, so a later send on the same client also fails with RequestCancelled.
    EXPECT_EQ(client.send(request, {}).get_error().type, "RequestCancelled");
}

// A server that is silent or sends a byte every 100 ms: an owner closing (a backend, a view) ends a call made on its
// thread, although the client's own flag stays down; a trickle also ends once the request time-out passes below the
// minimal speed.
TEST(Faults, AClosingOwnerOrTheRequestTimeOutEndsASilentOrTricklingTransfer) {
    test::StubResponse trickle;
    trickle.close_delimited = true;
    trickle.stall_after = 0;
    trickle.trickle_every = std::chrono::milliseconds(100);
    const struct {
        const char *name;
        test::StubResponse answer;
        bool owner_closes;
        const char *error;
    } cases[] = {
        {"silent, owner closes", test::StubResponse{200, {}, "", true}, true, "RequestCancelled"},
        {"trickling, owner closes", trickle, true, "RequestCancelled"},
        {"trickling, time-out", trickle, false, "RequestTimeout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<test::StubHttpServer>([&](const test::StubRequest &) { return c.answer; });
        CloudHttpClient::Options options;
        // The owner cases get a ten-minute time-out, so only the owner flag can end them; the
        // trickle case gets 2 s, so the time-out must end it even though bytes keep arriving.
        options.request_timeout_ms = c.owner_closes ? 600000 : 2000;
        options.max_attempts = 1;
        CloudHttpClient client(options);
        std::atomic<bool> owner_closing{false};
        auto call = std::async(std::launch::async, [&] {
            // The scope ties owner_closing to the thread that makes the call, while the client's
            // own cancel flag is left unset.
            const CancelScope scope(owner_closing);
            CloudHttpRequest request;
            request.endpoint = server->endpoint();
            return client.send(request, {});
        });
        while (server->request_count() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The flag is raised only in the owner cases; the time-out case leaves it down.
        owner_closing = c.owner_closes;
        // Seconds, where the old limits let a trickle run for ten minutes a try.
        const bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
            server.reset(); // lets the call end, so the test does
        // get comes before the asserts, so the future is collected even when the call had to be
        // ended by dropping the server.
        const auto outcome = call.get();
        ASSERT_TRUE(ended) << "the call went on";
        ASSERT_FALSE(outcome.is_success());
        EXPECT_EQ(outcome.get_error().type, c.error);
    }
}

TEST(Faults, StreamedBodiesReachTheReceiverAndItCanStopThem) {
    test::StubHttpServer server([](const test::StubRequest &) {
        return test::StubResponse{200, {}, std::string(100000, 'x')};
    });
    CloudHttpClient client(CloudHttpClient::Options{});
    CloudHttpRequest request;
    request.endpoint = server.endpoint();
    std::size_t received = 0;
    // on_body takes each piece as it arrives; returning true asks for more.
    request.on_body = [&](std::string_view piece) {
        received += piece.size();
        return true;
    };
    auto outcome = client.send(request, {});
    ASSERT_TRUE(outcome.is_success());
    EXPECT_EQ(received, 100000u);
    // Streamed bytes go only to the receiver, so the result holds no body.
    EXPECT_TRUE(outcome.get_result().body.empty());

    // A receiver that returns false stops the transfer, which then fails as WriteError.
    request.on_body = [](std::string_view) { return false; };
    outcome = client.send(request, {});
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(outcome.get_error().type, "WriteError");
}

// A caller that says how much it wants never holds or reads more, whatever the peer sends.
TEST(Faults, AnswersLongerThanAskedForAreRefusedAsTheyArrive) {
    // 256 MiB is far above the 64 MB of memory growth allowed below, so buffering such an answer
    // would show.
    const unsigned long long huge = 256ULL << 20;
    const struct {
        const char *what;
        test::StubResponse answer;
        bool streamed;
        bool ok;
    } cases[] = {
        {"as long as asked for", {200, {}, "0123456789"}, false, true},
        {"one byte more", {200, {}, "0123456789a"}, false, false},
        {"a quarter gigabyte", {200, {}, "0123456789", false, false, -1, huge}, false, false},
        {"no length and no end", {200, {}, "0123456789", false, false, -1, huge, true}, false, false},
        {"streamed, no length and no end", {200, {}, "0123456789", false, false, -1, huge, true}, true, false},
    };
    CloudHttpClient::Options options;
    options.max_attempts = 1;
    CloudHttpClient client(options);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::StubHttpServer server([&](const test::StubRequest &) { return c.answer; });
        CloudHttpRequest request;
        request.endpoint = server.endpoint();
        // Exactly 10 bytes pass; "0123456789a", at 11 bytes, is refused.
        request.max_body_bytes = 10;
        std::string streamed;
        if (c.streamed) {
            request.on_body = [&](std::string_view piece) {
                streamed.append(piece);
                return true;
            };
        }
        std::optional<CloudOutcome<CloudHttpResponse>> outcome;
        // Peak memory growth during the call must stay under 64 MB, which shows the answer is cut
        // off and not held.
        const double growth = test::peak_rss_growth_mb([&] { outcome = client.send(request, {}); });
        EXPECT_LT(growth, 64.0);
        // A receiver never gets more than the 10 bytes allowed.
        EXPECT_LE(streamed.size(), 10u);
        ASSERT_EQ(outcome->is_success(), c.ok) << outcome->get_error().message;
        if (c.ok) {
            EXPECT_EQ(outcome->get_result().body, "0123456789");
        } else {
            EXPECT_EQ(outcome->get_error().type, "InvalidResponse");
            EXPECT_EQ(outcome->get_error().http_status, 200);
            // A too-long answer is reported as not retryable.
            EXPECT_FALSE(outcome->get_error().retryable);
        }
    }
}

TEST(Faults, AnErrorAnswerThatDoesNotEndStillTellsItsError) {
    test::StubHttpServer server([](const test::StubRequest &) {
        // A 503 whose service error is followed by a quarter gigabyte more.
        return test::StubResponse{
            503, {}, R"({"__type":"x#ThrottlingException","message":"slow down"})", false, false, -1, 256ULL << 20};
    });
    CloudHttpClient::Options options;
    options.max_attempts = 1;
    CloudHttpClient client(options);
    CloudHttpRequest request;
    request.endpoint = server.endpoint();
    const ErrorParser parse = [](const CloudHttpResponse &response) {
        // The body is cut off, so only the text up to the first '}' is parsed, and substr(2) drops
        // the "x#" prefix.
        const auto answer = nlohmann::json::parse(response.body.substr(0, response.body.find('}') + 1));
        CloudError error;
        error.type = answer.at("__type").get<std::string>().substr(2);
        error.message = answer.at("message").get<std::string>();
        return error;
    };
    std::optional<CloudOutcome<CloudHttpResponse>> outcome;
    const double growth = test::peak_rss_growth_mb([&] { outcome = client.send(request, parse); });
    EXPECT_LT(growth, 64.0);
    ASSERT_FALSE(outcome->is_success());
    // The cut-off body still yields the service's error type, message and status.
    EXPECT_EQ(outcome->get_error().type, "ThrottlingException");
    EXPECT_EQ(outcome->get_error().message, "slow down");
    EXPECT_EQ(outcome->get_error().http_status, 503);
}

// Each service's answer is held to a bound fit for what that service sends, before anything parses it: an answer
// of a size the service really sends passes; one past the bound, whether it says so, sends gigabytes or never ends,
// fails as InvalidResponse without taking the memory it claims, and nothing is thrown.
TEST(Faults, EveryServiceAnswerIsBoundedBeforeItIsParsed) {
    using Call = std::function<std::optional<CloudError>(const CloudSettings &)>;
    // Fixed keys with no token, enough for the table and function clients to sign their requests.
    const auto keys = std::make_shared<StaticCredentialsProvider>(AwsCredentials{"A", "B", ""});
    // Maps an outcome of any result type to its error, or to nullopt on success.
    const auto error_of = [](const auto &outcome) {
        return outcome.is_success() ? std::nullopt : std::optional<CloudError>(outcome.get_error());
    };
    // The bounds are 16 MiB for the table service, 64 KiB for identity and 8 MiB for functions.
    const struct {
        const char *name;
        std::uint64_t limit;
        // A real answer with its last byte apart, so that it can be padded to any size.
        std::string head;
        std::string tail;
        Call call;
    } services[] = {
        {"table service", 16ULL << 20, R"({"Items":[],"Count":0)", "}",
         [&](const CloudSettings &settings) {
             DynamoDbClient db(settings, keys);
             return error_of(db.scan(ScanRequest{"ZLC"}));
         }},
        {"identity", 64ULL << 10, R"({"IdentityId":"us-east-1:stub")", "}",
         [&](const CloudSettings &settings) {
             CognitoIdentityClient identity(settings);
             return error_of(identity.get_id("123456789012", "us-east-1:pool"));
         }},
        {"function", 8ULL << 20, R"({"allowed":true)", "}",
         [&](const CloudSettings &settings) {
             LambdaClient functions(settings, keys);
             return error_of(functions.invoke("throttle", "{}", "None", "application/json"));
         }},
    };
    const unsigned long long huge = 256ULL << 20;
    for (const auto &service : services) {
        // padded(size) builds exactly size bytes, with spaces between head and tail so the JSON
        // stays valid: for identity, the limit minus 1024 is 64512 bytes and passes, while 65537
        // is refused.
        const auto padded = [&](std::uint64_t size) {
            return service.head + std::string(size - service.head.size() - service.tail.size(), ' ') + service.tail;
        };
        const struct {
            const char *what;
            test::StubResponse answer;
            bool ok;
        } cases[] = {
            {"a real answer near the bound", {200, {}, padded(service.limit - 1024)}, true},
            {"one byte past the bound", {200, {}, padded(service.limit + 1)}, false},
            {"a quarter gigabyte", {200, {}, service.head, false, false, -1, huge}, false},
            {"no length and no end, in small pieces",
             {200, {}, service.head, false, false, -1, huge, true, 512},
             false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(service.name) + ": " + c.what);
            test::StubHttpServer server([&](const test::StubRequest &) { return c.answer; });
            CloudSettings settings;
            // All three endpoints point at the one stub, and a single attempt keeps each failure
            // to one request.
            settings.dynamodb_endpoint = settings.cognito_endpoint = settings.lambda_endpoint = server.endpoint();
            settings.max_attempts = 1;
            settings.request_timeout_ms = 30000;
            std::optional<CloudError> error;
            // The call must not throw, whatever the answer; memory growth is measured around it.
            const double growth = test::peak_rss_growth_mb([&] { EXPECT_NO_THROW(error = service.call(settings)); });
            if (c.ok) {
                EXPECT_FALSE(error) << error->type << ": " << error->message;
                // Answers that pass skip the memory check; only refused ones must stay under 64
                // MB.
                continue;
            }
            EXPECT_LT(growth, 64.0);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->type, "InvalidResponse");
            EXPECT_NE(error->message.find("longer than"), std::string::npos) << error->message;
        }
    }
}

// An answer whose header lines never end is cut off like a body that never ends.
TEST(Faults, AnswerHeadersAreBounded) {
    // 40 headers of 60000 bytes each come to about 2.4 MB of header text.
    std::vector<std::pair<std::string, std::string>> headers;
    for (int i = 0; i < 40; ++i)
        headers.emplace_back("x-amz-meta-filler-" + std::to_string(i), std::string(60000, 'h'));
    // Keeps the count at 100 or fewer, so the case tests the headers' total size.
    ASSERT_LE(headers.size(), 100u);
    test::StubHttpServer server([&](const test::StubRequest &) { return test::StubResponse{200, headers, "{}"}; });
    CloudHttpClient::Options options;
    options.max_attempts = 1;
    CloudHttpClient client(options);
    CloudHttpRequest request;
    request.endpoint = server.endpoint();
    const auto outcome = client.send(request, {});
    ASSERT_FALSE(outcome.is_success());
    EXPECT_EQ(outcome.get_error().type, "InvalidResponse");
    // The error must name the headers as the cause.
    EXPECT_NE(outcome.get_error().message.find("headers"), std::string::npos) << outcome.get_error().message;
}

} // namespace
} // namespace zelvane
