/*
 * Drives ArchiveDownloader::fetch against a stub HTTP server that serves one file, and checks
 * which fetch result each mix of switch object, throttle status, job stop, stall and login gives;
 * it also checks that a low-disk-space stop comes out as an exception. SetUp stores the switch
 * object in the emulated catalogue bucket. The `fetch` helper builds a job with one catalogue file
 * that matches the served bytes. The FetchContext's stop callback reads the atomic `stop`, and its
 * stage callback counts into `stages`. The server handler can change `stop` mid-request, which is
 * how a job stop reaches the fetch while it runs.
 */
#include "zelvane/server/engine/archive_downloader.h"

#include "download_cloud_suite.h"
#include "download_test_host.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "zelvane/server/engine/raw_file_downloader.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// The fetcher as the job controller uses it: results turned into fetch results, the job's own stops and the
// governance's stops told apart. The switch object lives in the storage emulator, the throttle in the stub.
class ArchiveDownloaderTest : public test::DownloadCloudSuite<ArchiveDownloaderTest> {
protected:
    void SetUp() override {
        // The base suite must be set up first because `environment` comes from it, and a fatal
        // failure there must end this SetUp too.
        ASSERT_NO_FATAL_FAILURE(DownloadCloudSuite::SetUp());
        // Only this key exists in the catalogue bucket, so any case whose settings name a
        // different switch object finds it missing.
        ASSERT_TRUE(environment->s3()
                        ->put_object(environment->settings().catalogue_bucket, "ALLOW_BTL_DOWNLOADS", "zvallow1")
                        .is_success());
    }

    // One fetch of one file from `server`, which stalls unless `answer` is set.
    int fetch(ArchiveDownloader &fetcher, test::StubHttpServer &server, const std::string &bytes,
              std::shared_ptr<AnonAwsAuthenticator> with_login) {
        JobParams params(false);
        // The entry's size and MD5 are those of exactly the bytes the stub serves, so a finished
        // transfer matches its catalogue record.
        params.files.insert(test::catalogue_file(server.endpoint() + "/f.raw", bytes.size(), md5_hex(bytes)));
        // Positional: the stop callback is polled for `stop`, each stage report bumps `stages`,
        // the string callback is dropped, and the login may be null for work that needs none.
        const FetchContext context{params,
                                   dir.path().string(),
                                   [this] { return stop.load(); },
                                   [this](JobStage) { ++stages; },
                                   [](const std::string &) {},
                                   std::move(with_login),
                                   logger};
        return fetcher.fetch(context);
    }

    // A 20 ms poll interval keeps the stalled cases short; every other setting keeps its default.
    static DownloadSettings quick() {
        DownloadSettings settings;
        settings.poll_interval = 20ms;
        return settings;
    }

    test::TempDir dir;
    // Atomic because the stub server's handler writes it while the fetch reads it through the stop
    // callback.
    std::atomic<StopReason> stop{StopReason::CONTINUE};
    std::atomic<int> stages{0};
};

TEST_F(ArchiveDownloaderTest, ResultsBecomeFetchResults) {
    const std::string bytes = test::raw_bytes(5000, 41);
    struct Case {
        const char *name;
        std::string switch_key; // the object the settings name; only "ALLOW_BTL_DOWNLOADS" exists
        std::string throttle;
        StopReason job_stop;
        bool stall;
        bool with_login;
        int result;
    } cases[] = {
        {"allowed", "ALLOW_BTL_DOWNLOADS", "success", StopReason::CONTINUE, false, true, FETCH_COMPLETE},
        {"switch missing", "NO_SUCH_SWITCH", "success", StopReason::CONTINUE, true, true, FETCH_PREVENTED},
        {"throttled", "ALLOW_BTL_DOWNLOADS", "busy", StopReason::CONTINUE, true, true, FETCH_THROTTLED},
        {"stopped by the user", "ALLOW_BTL_DOWNLOADS", "success", StopReason::USER_REQUEST, true, true, FETCH_STOPPED},
        {"local-only work", "NO_SUCH_SWITCH", "busy", StopReason::CONTINUE, false, false, FETCH_COMPLETE},
    };
    // Each case gets a new server and fetcher, but the temp directory and `stop` are shared, so
    // both are reset first.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by an earlier case would make the byte comparison below pass without this
        // case having downloaded anything.
        std::filesystem::remove(dir / "f.raw");
        stop = StopReason::CONTINUE;
        // Every function call answers with the case's throttle status: "busy" gives
        // FETCH_THROTTLED when a login is given, but with no login (local-only work) neither
        // throttle nor switch stops the fetch.
        environment->stub().set_function_handler([&](const std::string &, const std::string &) {
            return test::StubResponse{200, {}, R"({"status":")" + c.throttle + R"("})"};
        });
        test::StubHttpServer server([&](const test::StubRequest &) {
            // The job stop is set on the first request, so the fetch sees it during the transfer
            // rather than before it starts.
            if (c.job_stop != StopReason::CONTINUE) {
                stop = c.job_stop;
            }
            test::StubResponse response{200, {}, bytes};
            if (c.stall) {
                // A stalled response never finishes, so the result must come from the switch, the
                // throttle or the stop rather than from completion.
                response.stall_after = 10;
            }
            return response;
        });
        DownloadSettings settings = quick();
        settings.switch_object = c.switch_key;
        ArchiveDownloader fetcher(settings, "run");
        EXPECT_EQ(fetch(fetcher, server, bytes, c.with_login ? login : nullptr), c.result);
        const auto downloader = fetcher.downloader();
        // The downloader exists after every outcome, not only after a complete fetch.
        ASSERT_NE(downloader, nullptr);
        if (c.result == FETCH_COMPLETE) {
            EXPECT_EQ(test::read_file_bytes(dir / "f.raw"), bytes);
            // The results list is read under the downloader's list mutex, which guards it.
            std::lock_guard lock(downloader->list_mutex());
            // One file in the job gives exactly one result.
            EXPECT_EQ(downloader->results().size(), 1u);
        }
    }
}

// Unlike a user stop, a low-disk-space stop is not turned into a fetch result; fetch throws
// instead.
TEST_F(ArchiveDownloaderTest, LowDiskSpaceIsAnError) {
    const std::string bytes = test::raw_bytes(5000, 42);
    test::StubHttpServer server([&](const test::StubRequest &) {
        stop = StopReason::LOW_DISK_SPACE;
        test::StubResponse response{200, {}, bytes};
        response.stall_after = 10;
        return response;
    });
    ArchiveDownloader fetcher(quick(), "run");
    try {
        fetch(fetcher, server, bytes, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "low disk space during download");
    }
    // Exactly one stage is reported before the error ends the fetch.
    EXPECT_EQ(stages, 1);
}

} // namespace
} // namespace zelvane
