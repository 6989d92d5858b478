/*
 * Runs the heartbeat and the downloader against the same stubs as the governance tests. The switch
 * object sits in the storage emulator, and the throttle function sits in a stub whose handler
 * parses each payload into messages and wakes waiters on changed. DownloadHeartbeat asks the
 * throttle at a fixed period with the rate its callback returns, and it sends one inactive message
 * when stopped. RawFileDownloader checks the switch, keeps the heartbeat going during a transfer
 * and sends a summary once an allowed file arrives.
 */
#include "zelvane/server/engine/download_heartbeat.h"

#include "download_cloud_suite.h"
#include "download_test_host.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "zelvane/server/engine/download_governance.h"
#include "zelvane/server/engine/raw_file_downloader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// The switch object lives in the storage emulator, the throttle function in the stub.
class DownloadHeartbeatTest : public test::DownloadCloudSuite<DownloadHeartbeatTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DownloadCloudSuite::SetUp());
        environment->stub().set_function_handler([this](const std::string &, const std::string &payload) {
            std::lock_guard lock(mutex);
            messages.push_back(nlohmann::json::parse(payload));
            changed.notify_all();
            return reply;
        });
        set_reply("success");
    }

    // Each reply is a 200 whose JSON status is the given word. Only 'success' lets the download go
    // on.
    void set_reply(const std::string &status) {
        std::lock_guard lock(mutex);
        reply =
            test::StubResponse{200, {}, nlohmann::json{{"status", status}, {"message", "stub says " + status}}.dump()};
    }
    // A switch object of its own per test, holding `value`.
    DownloadSettings settings_with_switch(const std::string &key, const std::optional<std::string> &value) {
        DownloadSettings settings;
        settings.switch_object = key;
        settings.poll_interval = 50ms;
        // With no value no object is written, which the switch check treats as prevent.
        if (value) {
            EXPECT_TRUE(
                environment->s3()->put_object(environment->settings().catalogue_bucket, key, *value).is_success());
        }
        return settings;
    }
    // Copies the type of each recorded message under the lock, in arrival order.
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto &message : messages) {
            result.push_back(message["type"]);
        }
        return result;
    }

    std::mutex mutex;
    std::condition_variable changed;
    test::StubResponse reply;
    std::vector<nlohmann::json> messages;
};

TEST_F(DownloadHeartbeatTest, AsksEveryPeriodUntilStoppedThenSaysInactive) {
    const auto settings = settings_with_switch("switch-periodic", std::string("zvallow1"));
    DownloadGovernance governance(login, settings, "run", logger);
    std::atomic<int> stops{0};
    // The rate callback always returns 42 and the period is 20 ms. stops counts calls of the stop
    // callback.
    DownloadHeartbeat heartbeat(
        governance, [] { return 42.0; }, [&](StopReason) { ++stops; }, 20ms, logger);
    heartbeat.start();
    {
        std::unique_lock lock(mutex);
        // Waits up to 10 s for three active messages before stopping.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return messages.size() >= 3; }));
    }
    heartbeat.stop();

    const auto sent = types();
    // Three actives plus the inactive sent on stop give at least four messages, and every message
    // but the last must be active.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent.back(), "inactive");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "active"), static_cast<long>(sent.size() - 1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages.back()["download_rate"], 42.0) << "the rate computed after the last wait";
    EXPECT_EQ(messages.front()["restart"], false);
    // The throttle always answered success, so the stop callback never ran.
    EXPECT_EQ(stops, 0);
    EXPECT_DOUBLE_EQ(heartbeat.last_total_rate(), 42.0);
    EXPECT_TRUE(sink->contains("Download not running, exit download_heartbeat thread"));
}

// Each case runs one download through RawFileDownloader and checks the result code, the message
// types and a log line. Without the right switch only an inactive message goes out. A refusing
// throttle brings active then inactive. An allowed download adds a summary.
TEST_F(DownloadHeartbeatTest, SwitchAndThrottleGovernADownloadPass) {
    test::TempDir dir;
    const std::string bytes = test::raw_bytes(20000, 21);
    struct Case {
        const char *name;
        std::optional<std::string> switch_value;
        std::string throttle;
        int result;
        std::vector<std::string> types;
        std::string line;
    } cases[] = {
        {"no switch", std::nullopt, "success", 8, {"inactive"}, "Prevent switch detected. Stopping download"},
        {"wrong switch",
         std::string("zvallow0"),
         "success",
         8,
         {"inactive"},
         "Prevent switch detected. Stopping download"},
        {"throttled",
         std::string("zvallow1"),
         "busy",
         9,
         {"active", "inactive"},
         "Throttle BTL download triggered. Stopping download"},
        {"allowed", std::string("zvallow1"), "success", 1, {"active", "inactive", "summary"}, "Download succeeded"},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_reply(c.throttle);
        {
            std::lock_guard lock(mutex);
            // Clears the messages so each case sees only its own.
            messages.clear();
        }
        // A refused download must still be running when the refusal comes: the server stalls it.
        test::StubHttpServer files([&](const test::StubRequest &) {
            test::StubResponse response{200, {}, bytes};
            if (c.result != 1) {
                response.stall_after = 100;
            } else {
                // The heartbeat's first question comes before the file is complete.
                std::unique_lock lock(mutex);
                // Waiting on changed releases the mutex, so the throttle handler can record the
                // first message that ends this wait.
                changed.wait_for(lock, 10s, [&] { return !messages.empty(); });
            }
            return response;
        });
        test::DownloadTestHost host;
        // number is incremented here, so the link below uses the new value and each case has its
        // own switch key and file name.
        const auto settings = settings_with_switch("switch-" + std::to_string(number++), c.switch_value);
        RawFileDownloader downloader(host, login, "run", settings, logger);
        downloader.set_downloads_dir(dir.path());
        const auto link = files.endpoint() + "/governed-" + std::to_string(number) + ".raw";

        EXPECT_EQ(downloader.download_files(ODAFileSet{test::catalogue_file(link, bytes.size(), md5_hex(bytes))}),
                  c.result);

        EXPECT_EQ(types(), c.types);
        EXPECT_TRUE(sink->contains(c.line));
        std::lock_guard lock(mutex);
        for (const auto &message : messages) {
            // Every message id is the run name joined to the hash of the job's links.
            EXPECT_EQ(message["id"], "run-" + std::to_string(downloader.links_hash()));
        }
        if (c.result == 1) {
            // The sums matched, so md5 is empty, and the full size arrived, so the delta is 0.
            EXPECT_EQ(messages.back()["http_code"], 200);
            EXPECT_EQ(messages.back()["bytes_delta"], 0);
            EXPECT_EQ(messages.back()["md5"], "");
            EXPECT_EQ(messages.back()["url"], link);
        }
    }
}

} // namespace
} // namespace zelvane
