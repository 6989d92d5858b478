/*
 * Tests the download governance pieces: the hash of a job's links, the host cut from a URL, the
 * JSON text of the throttle messages, and DownloadGovernance itself. DownloadGovernance reads an
 * allow switch object from storage and asks a cloud function whether a download may go on. Without
 * a cloud login, the switch and throttle both answer false, the sends do nothing, and one warning
 * is logged per job. With a login, the fixture answers the function from a stub that records each
 * function name and payload, and the switch object lives in the storage emulator's catalogue
 * bucket. begin_job sets the job number that message_id and every payload id end with.
 */
#include "zelvane/server/engine/download_governance.h"

#include "download_cloud_suite.h"
#include "download_test_host.h"
#include "support/message_sink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

namespace zelvane {
namespace {

using test::catalogue_file;

// Parses with ordered_json, which keeps object keys in the order they appear in the text; plain
// nlohmann::json would sort them. This lets the tests check the order the messages are written in.
std::vector<std::string> keys_in_order(const std::string &json_text) {
    std::vector<std::string> keys;
    const auto object = nlohmann::ordered_json::parse(json_text);
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// The empty set expects the hash's starting value, because no link is folded in. The other cases
// give their links indexes that count up in listed order.
TEST(DownloadLinksHash, IsFnv1a64OverTheLinksInSetOrder) {
    struct Case {
        std::vector<std::string> links;
        uint64_t hash;
    } cases[] = {{{}, 14695981039346656037ull},
                 {{"a"}, 0xaf63dc4c8601ec8cull},
                 {{"foo", "bar"}, 0x85944171f73967e8ull},
                 {{"http://x/1.raw", "http://x/2.raw"}, 3349636168565012168ull}};
    for (const auto &c : cases) {
        ODAFileSet files;
        uint64_t index = 0;
        for (const auto &link : c.links) {
            files.insert(catalogue_file(link, 1, "", index++));
        }
        EXPECT_EQ(hash_download_links(files), c.hash) << c.links.size();
    }
}

// The cases show that http and https schemes are cut off but ftp is not, so the host there is the
// text before its first slash, 'ftp:'. A leading slash is passed over, giving 'only', and an empty
// URL gives an empty host.
TEST(DownloadUrlHost, IsTheTextAfterTheSchemeUpToTheNextSlash) {
    struct Case {
        std::string url;
        std::string host;
    } cases[] = {{"http://blpd0.ssl.berkeley.edu/dl/a.raw", "blpd0.ssl.berkeley.edu"},
                 {"https://127.0.0.1:8443/a.raw", "127.0.0.1:8443"},
                 {"example.org/path/a.raw", "example.org"},
                 {"ftp://host/a.raw", "ftp:"},
                 {"", ""},
                 {"/only/a/path", "only"}};
    for (const auto &c : cases) {
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    }
}

TEST(DownloadMessages, KeepTheirKeysInTheThrottlesOrder) {
    // The active message carries the id, the type, restart false and the rate passed in. The text
    // is pretty-printed, so it contains newlines.
    const std::string active = throttle_active_message("run-7", 12.5);
    EXPECT_EQ(keys_in_order(active), (std::vector<std::string>{"id", "type", "restart", "download_rate"}));
    EXPECT_EQ(nlohmann::json::parse(active),
              (nlohmann::json{{"id", "run-7"}, {"type", "active"}, {"restart", false}, {"download_rate", 12.5}}));
    EXPECT_NE(active.find('\n'), std::string::npos) << "sent in readable form";

    const std::string inactive = throttle_inactive_message("run-7", 3.0);
    EXPECT_EQ(keys_in_order(inactive), (std::vector<std::string>{"id", "type", "download_rate"}));
    EXPECT_EQ(nlohmann::json::parse(inactive)["type"], "inactive");

    // bytes_delta is the fifth argument minus the sixth, 90 - 100 = -10. md5 carries the first
    // sum, 'abc', because it differs from the second, 'def'.
    const std::string mismatch =
        throttle_summary_message("run-7", "https://h.example:81/d/f.raw", 0, 206, 90, 100, "abc", "def");
    EXPECT_EQ(keys_in_order(mismatch),
              (std::vector<std::string>{"id", "type", "host", "url", "curl_code", "http_code", "bytes_delta", "md5"}));
    EXPECT_EQ(nlohmann::json::parse(mismatch), (nlohmann::json{{"id", "run-7"},
                                                               {"type", "summary"},
                                                               {"host", "h.example:81"},
                                                               {"url", "https://h.example:81/d/f.raw"},
                                                               {"curl_code", 0},
                                                               {"http_code", 206},
                                                               {"bytes_delta", -10},
                                                               {"md5", "abc"}}));
    // With equal sums the md5 field is empty, and 5 - 5 gives a delta of 0.
    const auto match = nlohmann::json::parse(throttle_summary_message("run-7", "u", 0, 0, 5, 5, "abc", "abc"));
    EXPECT_EQ(match["md5"], "") << "a matching sum is not repeated";
    EXPECT_EQ(match["bytes_delta"], 0);
}

// Routes an 'Engine' logger into the sink at trace level, so every line the governance logs can be
// found and counted.
std::shared_ptr<spdlog::logger> sink_logger(const std::shared_ptr<test::MessageSink> &sink) {
    auto logger = std::make_shared<spdlog::logger>("Engine", sink);
    logger->set_level(spdlog::level::trace);
    return logger;
}

TEST(DownloadGovernanceLocal, WithoutACloudLoginEverythingIsSkippedWithOneWarningPerJob) {
    auto sink = std::make_shared<test::MessageSink>();
    // A null login means no cloud client. Message ids are still built as the instance name, a dash
    // and the job number.
    DownloadGovernance governance(nullptr, DownloadSettings{}, "instance", sink_logger(sink));
    governance.begin_job(5);
    EXPECT_EQ(governance.message_id(), "instance-5");
    EXPECT_FALSE(governance.check_download_switch());
    EXPECT_FALSE(governance.query_throttle(1.0));
    governance.send_inactive(1.0);
    governance.send_download_summary("u", 0, 200, 1, 1, "a", "a");
    // Counts lines that start with 'No cloud client'. After the switch, the throttle and both
    // sends of job 5 there is one; begin_job(6) lets the next call warn again.
    const auto warnings = [&] {
        const auto messages = sink->messages();
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string &m) { return m.rfind("No cloud client", 0) == 0; });
    };
    EXPECT_EQ(warnings(), 1);
    governance.begin_job(6);
    EXPECT_FALSE(governance.check_download_switch());
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(governance.message_id(), "instance-6");
}

// The switch object lives in the storage emulator, the throttle function in the stub.
class DownloadGovernanceTest : public test::DownloadCloudSuite<DownloadGovernanceTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DownloadCloudSuite::SetUp());
        // Runs for each function call the governance makes and answers with whatever reply
        // set_reply stored last. It appends under the mutex because the test body reads the same
        // vectors.
        environment->stub().set_function_handler([this](const std::string &function, const std::string &payload) {
            std::lock_guard lock(mutex);
            functions.push_back(function);
            payloads.push_back(payload);
            return reply;
        });
        // Replies success by default, so tests that do not set a reply see downloads allowed.
        set_reply(R"({"status": "success", "message": ""})");
    }

    void set_reply(const std::string &body, int status = 200) {
        std::lock_guard lock(mutex);
        reply = test::StubResponse{status, {{"Content-Type", "application/json"}}, body};
    }
    void put_switch(const std::string &key, const std::string &body) {
        ASSERT_TRUE(environment->s3()->put_object(environment->settings().catalogue_bucket, key, body).is_success());
    }
    // Every governance built here uses 'instance-uuid', so payload ids read 'instance-uuid-'
    // followed by the job number.
    std::unique_ptr<DownloadGovernance> make(DownloadSettings settings = {}) {
        return std::make_unique<DownloadGovernance>(login, std::move(settings), "instance-uuid", logger);
    }

    std::mutex mutex;
    test::StubResponse reply;
    std::vector<std::string> functions;
    std::vector<std::string> payloads;
};

// check_download_switch returns true when downloads are prevented. With default settings only the
// 'exact' case's contents let them through; a trailing newline, one changed byte or empty contents
// each log the 'incorrect' line.
TEST_F(DownloadGovernanceTest, OnlyTheExactSwitchValueAllowsDownloads) {
    const std::string incorrect =
        "ALLOW_BTL_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed";
    struct Case {
        const char *name;
        std::optional<std::string> content; // none: no object
        bool prevents;
        const char *line;
    } cases[] = {
        {"missing", std::nullopt, true, "PREVENT_BTL_DOWNLOADS switch. Download not allowed"},
        {"exact", std::string("zvallow1"), false, nullptr},
        {"nine bytes", std::string("zvallow1\n"), true, incorrect.c_str()},
        {"one byte differs", std::string("zvallow2"), true, incorrect.c_str()},
        {"empty", std::string(), true, incorrect.c_str()},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DownloadSettings settings;
        // Each case gets its own object key, so an object put by an earlier case is never read by
        // a later one.
        settings.switch_object = "ALLOW_BTL_DOWNLOADS_" + std::to_string(number++);
        if (c.content) {
            put_switch(settings.switch_object, *c.content);
        }
        auto governance = make(settings);
        // Only lines logged after this point are searched. The allowed case must add no line at
        // all.
        const size_t before = sink->messages().size();
        EXPECT_EQ(governance->check_download_switch(), c.prevents);
        const auto messages = sink->messages();
        if (c.line != nullptr) {
            EXPECT_NE(std::find(messages.begin() + before, messages.end(), std::string(c.line)), messages.end());
        } else {
            EXPECT_EQ(messages.size(), before);
        }
    }
    // The deployment's value is a setting.
    DownloadSettings other;
    // A value set in switch_value replaces the default, so an object holding 'deploy-2' is
    // accepted.
    other.switch_object = "ALLOW_BTL_DOWNLOADS_other";
    other.switch_value = "deploy-2";
    put_switch(other.switch_object, "deploy-2");
    EXPECT_FALSE(make(other)->check_download_switch());
}

// query_throttle returns true, stopping the download, for every reply except a JSON body whose
// status is the string 'success'. Each failure logs a line with its own prefix; a non-JSON body
// reads as having no status.
TEST_F(DownloadGovernanceTest, ThrottleGoesOnOnlyForAStatusOfSuccess) {
    struct Case {
        const char *name;
        std::string body;
        int status;
        bool stops;
        std::string line;
    } cases[] = {
        {"success", R"({"status": "success"})", 200, false, ""},
        {"refused with a message", R"({"status": "busy", "message": "too many downloads"})", 200, true,
         "Failed to get message from Lambda function: too many downloads"},
        {"status is a number", R"({"status": 1})", 200, true,
         "Failed to get status from Lambda function: status not string"},
        {"no status", R"({"message": "x"})", 200, true, "Failed to get status from Lambda function: no status"},
        {"not JSON", "<html>", 200, true, "Failed to get status from Lambda function: no status"},
        {"no message", R"({"status": "no"})", 200, true, "Failed to get message from Lambda function: no message"},
        {"message not text", R"({"status": "no", "message": 3})", 200, true,
         "Failed to get message from Lambda function: message not string"},
        {"invocation fails", R"({"Message": "boom"})", 500, true, "Failed to invoke Lambda function: "},
    };
    // One governance serves all cases, so every payload carries job 77's id.
    auto governance = make();
    governance->begin_job(77);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_reply(c.body, c.status);
        const size_t before = sink->messages().size();
        EXPECT_EQ(governance->query_throttle(2.5), c.stops);
        const auto messages = sink->messages();
        // Matches by prefix, so any text the invocation failure line adds after its prefix does
        // not matter.
        const bool logged = std::any_of(messages.begin() + before, messages.end(), [&](const std::string &m) {
            return !c.line.empty() && m.rfind(c.line, 0) == 0;
        });
        EXPECT_EQ(logged, !c.line.empty());
    }
    // The last call, the failed invocation, still sent an active message carrying the rate given
    // to query_throttle.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(functions.back(), "throttle_btl_download_func");
    const auto active = nlohmann::json::parse(payloads.back());
    EXPECT_EQ(active["id"], "instance-uuid-77");
    EXPECT_EQ(active["type"], "active");
    EXPECT_EQ(active["download_rate"], 2.5);
}

// The summary goes out with a success reply and logs nothing. The inactive message then meets an
// empty 500 reply, which is logged both as a failed invocation and as a reply with no status.
TEST_F(DownloadGovernanceTest, SummaryAndInactiveReachTheFunctionAndOnlyLogFailures) {
    auto governance = make();
    governance->begin_job(9);
    governance->send_download_summary("http://files.example/x/a.raw", 0, 200, 1000, 1000, "aa", "bb");
    set_reply("", 500);
    governance->send_inactive(7.0);
    EXPECT_TRUE(sink->contains("Failed to invoke Lambda function: "));
    EXPECT_EQ(sink->count("Failed to get status from Lambda function: no status"), 1u)
        << "the empty reply of a failed inactive message is still read";

    std::lock_guard lock(mutex);
    // Two payloads: the call that failed still reached the stub.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(keys_in_order(payloads[0]),
              (std::vector<std::string>{"id", "type", "host", "url", "curl_code", "http_code", "bytes_delta", "md5"}));
    const auto summary = nlohmann::json::parse(payloads[0]);
    // The host field is cut from the URL the same way url_host does it.
    EXPECT_EQ(summary["host"], "files.example");
    // md5 is 'aa' because the two sums passed in differ.
    EXPECT_EQ(summary["md5"], "aa");
    EXPECT_EQ(summary["id"], "instance-uuid-9");
    const auto inactive = nlohmann::json::parse(payloads[1]);
    EXPECT_EQ(inactive["type"], "inactive");
    EXPECT_EQ(inactive["download_rate"], 7.0);
}

} // namespace
} // namespace zelvane
