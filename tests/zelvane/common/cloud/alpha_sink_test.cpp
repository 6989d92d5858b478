/*
 * Tests alpha_sink_mt and LogUploadWorker. The sink keeps recent log lines and uploads them to the
 * stub cloud's log bucket when an error, a critical line or a flush arrives. The worker runs the
 * uploads one at a time. Each test rebuilds the loggers and snapshots the bucket's keys, so
 * uploads() returns only what the current test sent. The tests cover the hundred-line window,
 * which levels start an upload, behaviour while logged out, and the absence of the stub's
 * credential strings. They also cover sinks on child loggers and adding sinks while other threads
 * log. The worker tests check its queue limit, its cancellation at shutdown, and that every sink
 * shares one worker.
 */
#include "zelvane/common/cloud/alpha_sink.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/cloud_test_environment.h"
#include "support/stub_http_server.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/cloud/cloud_http_client.h"

namespace zelvane {
namespace {

class AlphaSinkTest : public test::CloudSuite<AlphaSinkTest> {
protected:
    // gtest calls this once per suite, so the cloud environment is shared by every test here.
    static void SetUpTestSuite() { start({true, false}); }
    // The registry is cleared and rebuilt, so sinks added by an earlier test are gone.
    // alpha_logging_flag is reset so a test can see add_alpha_sink set it. The bucket's current
    // keys become the baseline for uploads().
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CloudSuite::SetUp());
        clear_loggers();
        engine_logger_names();
        create_loggers();
        set_sink_level(0, spdlog::level::off);
        alpha_logging_flag = false;
        known = keys();
    }
    void TearDown() override { clear_loggers(); }

    // Lists every key under "logs/". A failed listing is reported as a test failure.
    std::set<std::string> keys() {
        const auto listed = environment->s3()->list_objects_v2(environment->settings().log_bucket, "logs/");
        EXPECT_TRUE(listed.is_success()) << listed.get_error().message;
        std::set<std::string> names;
        for (const auto &entry : listed.get_result().objects)
            names.insert(entry.key);
        return names;
    }

    // The objects uploaded since the last call, oldest key first (keys start with the upload time).
    std::vector<std::pair<std::string, std::string>> uploads(const std::shared_ptr<alpha_sink_mt> &sink) {
        // Waits up to 20 seconds for the worker to finish its queued uploads. Listing first could
        // miss objects still being sent.
        EXPECT_TRUE(sink->upload_worker()->wait_idle(std::chrono::seconds(20)));
        std::vector<std::pair<std::string, std::string>> objects;
        for (const auto &key : keys()) {
            if (known.count(key))
                continue;
            known.insert(key);
            objects.emplace_back(
                key, environment->s3()->get_object(environment->settings().log_bucket, key).get_result().body);
        }
        return objects;
    }

    // The text is split on newlines. A trailing newline adds no empty last line, and empty text
    // gives no lines.
    static std::vector<std::string> lines_of(const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

    std::set<std::string> known;
};

TEST_F(AlphaSinkTest, AnErrorUploadsExactlyTheLastHundredLines) {
    auto login = environment->logged_in();
    auto sink = add_alpha_sink(login);
    EXPECT_TRUE(alpha_logging_flag);
    auto engine = get_logger("Engine");
    for (int i = 1; i <= 150; ++i)
        engine->info("info line {}", i);
    engine->error("the error");
    EXPECT_EQ(sink->queued_lines(), 0u);

    const auto objects = uploads(sink);
    ASSERT_EQ(objects.size(), 1u);
    const std::regex key_form(
        R"(logs/zelvane/2\.3\.0/\d{8}_\d{6}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.txt)");
    EXPECT_TRUE(std::regex_match(objects[0].first, key_form)) << objects[0].first;
    const auto lines = lines_of(objects[0].second);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_NE(lines.front().find("[Engine] [info] info line 52"), std::string::npos) << lines.front();
    EXPECT_NE(lines[98].find("info line 150"), std::string::npos);
    EXPECT_NE(lines.back().find("[Engine] [error] the error"), std::string::npos) << lines.back();
    // The body must end with a newline after its last line.
    EXPECT_EQ(objects[0].second.back(), '\n');
}

// Each level is logged once, and uploads() after each step collects only that step's objects.
TEST_F(AlphaSinkTest, OnlyErrorAndCriticalStartAnUpload) {
    auto login = environment->logged_in();
    auto sink = add_alpha_sink(login);
    auto logger = get_logger("ZelCentral");
    struct Case {
        spdlog::level::level_enum level;
        std::size_t uploads;
    } cases[] = {{spdlog::level::debug, 0},
                 {spdlog::level::info, 0},
                 {spdlog::level::warn, 0},
                 {spdlog::level::err, 1},
                 {spdlog::level::critical, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(spdlog::level::to_string_view(c.level).data());
        logger->log(c.level, "message at this level");
        EXPECT_EQ(uploads(sink).size(), c.uploads);
    }
}

// Key order need not follow upload order, so the two bodies are told apart by length. The first
// has "before" and the first error; the second has only the second error. That shows the queue is
// emptied by each upload.
TEST_F(AlphaSinkTest, TwoErrorsInARowMakeTwoUploads) {
    auto login = environment->logged_in();
    auto sink = add_alpha_sink(login);
    auto logger = get_logger("Server");
    logger->info("before");
    logger->error("first error");
    logger->error("second error");
    auto objects = uploads(sink);
    ASSERT_EQ(objects.size(), 2u);
    std::vector<std::vector<std::string>> bodies = {lines_of(objects[0].second), lines_of(objects[1].second)};
    if (bodies[0].size() == 1)
        std::swap(bodies[0], bodies[1]);
    ASSERT_EQ(bodies[0].size(), 2u);
    EXPECT_NE(bodies[0][0].find("before"), std::string::npos);
    EXPECT_NE(bodies[0][1].find("first error"), std::string::npos);
    ASSERT_EQ(bodies[1].size(), 1u);
    EXPECT_NE(bodies[1][0].find("second error"), std::string::npos);
}

// Trace lines are not queued and debug lines are, so the count is 1. A second flush with nothing
// queued still uploads one object, and its body is empty.
TEST_F(AlphaSinkTest, TraceIsNotKeptDebugIsAndAFlushUploadsWhatIsQueued) {
    auto login = environment->logged_in();
    auto sink = add_alpha_sink(login);
    auto logger = get_logger("Stage1");
    logger->trace("trace line");
    logger->debug("debug line");
    EXPECT_EQ(sink->queued_lines(), 1u);
    logger->flush();
    auto objects = uploads(sink);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NE(objects[0].second.find("debug line"), std::string::npos);
    EXPECT_EQ(objects[0].second.find("trace line"), std::string::npos);

    logger->flush();
    objects = uploads(sink);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].second, "");
}

// While not logged in, lines are neither queued nor uploaded, even after an error.
TEST_F(AlphaSinkTest, NothingIsSentWhileLoggedOut) {
    auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", environment->settings());
    auto sink = add_alpha_sink(login);
    auto logger = get_logger("Engine");
    for (int i = 0; i < 10; ++i)
        logger->info("line {}", i);
    logger->error("an error while logged out");
    EXPECT_EQ(sink->queued_lines(), 0u);
    EXPECT_TRUE(uploads(sink).empty());
}

// The authenticator's own log lines, written after the sink was added, reach the upload. None of
// the stub's credential strings may appear in them.
TEST_F(AlphaSinkTest, TheLoginsOwnLinesAreUploadedWithoutKeysOrTokens) {
    auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", environment->settings());
    auto sink = add_alpha_sink(login);
    login->login(AnonAwsCredentials("anonymous"), YAML::Node());
    ASSERT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
    get_logger("Engine")->error("after login");
    const auto objects = uploads(sink);
    ASSERT_EQ(objects.size(), 1u);
    const std::string &text = objects[0].second;
    EXPECT_NE(text.find("Running login worker..."), std::string::npos);
    EXPECT_NE(text.find("login complete!"), std::string::npos);
    for (const char *secret : {"stub-secret", "stub-token", "S3RVER"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// Child loggers made before and after add_alpha_sink, and a named logger, must all hold that same
// sink object second.
TEST_F(AlphaSinkTest, ChildLoggersMadeBeforeOrAfterCarryTheSink) {
    auto before = get_child_logger("Engine", "before");
    auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", environment->settings());
    auto sink = add_alpha_sink(login);
    auto after = get_child_logger("Engine", "after");
    for (const auto &logger : {before, after, get_logger("main")}) {
        ASSERT_EQ(logger->sinks().size(), 2u) << logger->name();
        EXPECT_EQ(logger->sinks()[1], sink);
    }
}

// A listed name with no registered logger makes add_alpha_sink throw. alpha_logging_flag must
// still be false afterwards.
TEST_F(AlphaSinkTest, AMissingLoggerIsReportedAndLeavesTheFlag) {
    append_logger_name("NeverRegistered");
    auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", environment->settings());
    try {
        add_alpha_sink(login);
        FAIL() << "expected an error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Logger NeverRegistered not found");
    }
    EXPECT_FALSE(alpha_logging_flag);
}

// Four threads log without pause while 25 sinks are added. Each named logger must end with its
// first sink plus one per call.
TEST_F(AlphaSinkTest, SinksAreAddedSafelyWhileOtherThreadsLog) {
    auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", environment->settings());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (const char *name : {"Engine", "Stage1", "Server", "main"}) {
        writers.emplace_back([&, logger = get_logger(name)] {
            while (!stop)
                logger->info("busy");
        });
    }
    constexpr int ADDED = 25;
    for (int i = 0; i < ADDED; ++i)
        add_alpha_sink(login);
    stop = true;
    for (auto &writer : writers)
        writer.join();
    for (const char *name : {"Engine", "Stage1", "Server", "main"}) {
        EXPECT_EQ(get_logger(name)->sinks().size(), 1u + ADDED);
    }
}

// With a limit of 2, one running task and two waiting fit. A third submit is refused and counted
// as dropped. `most` stays 1 because tasks never run at the same time.
TEST(LogUploadWorker, RunsOneTaskAtATimeAndRefusesWhatDoesNotFit) {
    LogUploadWorker worker(2);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    // Each task counts itself running, records the highest count seen, then blocks until release
    // is set.
    const auto task = [&] {
        const int now = ++running;
        most = std::max(most.load(), now);
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        --running;
        ++done;
    };
    ASSERT_TRUE(worker.submit(task));
    // Wait until the first task runs, so that the queue holds exactly the next two.
    while (running == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(worker.submit(task));
    EXPECT_TRUE(worker.submit(task));
    EXPECT_FALSE(worker.submit(task));
    EXPECT_EQ(worker.dropped(), 1u);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // All three accepted tasks must finish once released.
    ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(most.load(), 1);
}

// The stub server never answers, and the timeout is 600000 ms with one attempt. Only cancellation
// can end the request: destroying the worker must abort it within 5 seconds with the
// RequestCancelled error type.
TEST(LogUploadWorker, TheProgramsEndAbortsAnUploadToASilentServer) {
    auto server = std::make_unique<test::StubHttpServer>(
        [](const test::StubRequest &) { return test::StubResponse{.hang = true}; });
    CloudHttpClient::Options options;
    options.request_timeout_ms = 600000;
    options.max_attempts = 1;
    CloudHttpClient client(options);
    std::string error;
    auto worker = std::make_unique<LogUploadWorker>(1);
    worker->submit([&] {
        CloudHttpRequest request;
        request.endpoint = server->endpoint();
        error = client.send(request, {}).get_error().type;
    });
    while (server->request_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    // The worker is destroyed on another thread, so the test can give up waiting after 5 seconds.
    auto ending = std::async(std::launch::async, [&] { worker.reset(); });
    const bool ended = ending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended)
        server.reset(); // frees the upload, so that the worker and the test end
    ending.get();
    ASSERT_TRUE(ended) << "the worker waited for the upload";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error, "RequestCancelled");
}

// An empty authenticator pointer is enough here. Both sinks and LogUploadWorker::shared() must
// refer to one worker.
TEST(LogUploadWorker, EverySinkSharesOneWorker) {
    auto login = std::shared_ptr<AnonAwsAuthenticator>();
    alpha_sink_mt first(login);
    alpha_sink_mt second(login);
    EXPECT_EQ(first.upload_worker(), second.upload_worker());
    EXPECT_EQ(first.upload_worker(), LogUploadWorker::shared());
}

} // namespace
} // namespace zelvane
