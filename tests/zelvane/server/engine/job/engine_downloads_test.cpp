// The job controller fetching its raw files over the network: a whole job from files served by nginx, a server
// error that fails the job, and the disk-space monitor stopping a job that runs short of space.
#include "zelvane/server/engine/job/engine.h"

#include "engine_fixtures.h"
#include "support/nginx_server.h"
#include "support/stub_http_server.h"
#include "zelvane/server/engine/archive_downloader.h"
#include "zelvane/server/engine/job/collection_preparation.h"
#include "zelvane/server/engine/raw_file_downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a temporary directory holding an installed configuration under share and a
// separate served folder, from which the raw files are offered over HTTP.
class EngineDownloadsTest : public ::testing::Test {
protected:
    // The standard job's raw files, served from a folder of their own; their catalogue entries point at `base`.
    ODAFileSet served_files(const std::string &base) {
        // The catalogue entries, MD5 sums included, are computed from the files as written into
        // served_, so they match the bytes any server hands out.
        ODAFileSet files = test::write_job_files(served_, test::standard_job_files());
        for (const auto &file : files) {
            // The name is whatever follows the last slash of the link that job_file_entries set,
            // and size_bytes comes from the served file itself.
            const std::string name = file->download_link.substr(file->download_link.rfind('/') + 1);
            file->download_link = base + "/" + name;
            file->size_bytes = fs::file_size(served_ / name);
        }
        return files;
    }

    static DownloadSettings quick_settings() {
        // Only the poll interval differs from a default-constructed DownloadSettings.
        DownloadSettings settings;
        settings.poll_interval = 20ms;
        return settings;
    }

    test::TempDir dir_;
    test::EngineConfig config_{dir_ / "share"};
    fs::path served_ = dir_ / "served";
};

TEST_F(EngineDownloadsTest, AJobFetchesItsFilesThenPublishesTheCollection) {
    fs::create_directories(served_);
    test::NginxServer nginx(served_);
    // Every catalogue link points at the nginx instance serving served_, so the job has to fetch
    // each file over HTTP.
    const ODAFileSet files = served_files(nginx.url());
    auto fetcher = std::make_shared<ArchiveDownloader>(quick_settings());
    EngineOptions options = test::test_engine_options();
    options.fetcher = fetcher;
    Engine engine(nullptr, options);

    ASSERT_TRUE(engine.start(files, test::job_params(false)));
    ASSERT_TRUE(engine.wait_until_idle(60s));

    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    for (const auto &file : files) {
        const std::string name = fs::path(file->download_link).filename().string();
        // The downloaded copy in the configuration's downloads folder must equal the served file
        // byte for byte.
        EXPECT_EQ(test::read_file_bytes(config_.downloads() / name), test::read_file_bytes(served_ / name));
    }
    JobParams params = test::job_params(false);
    params.files = files;
    EXPECT_THAT(test::published_problems(config_.published(), job_collection_id(params), false), ::testing::IsEmpty());
    const auto downloader = fetcher->downloader();
    ASSERT_NE(downloader, nullptr);
    // The downloader's results are read while holding its list mutex.
    std::lock_guard lock(downloader->list_mutex());
    ASSERT_EQ(downloader->results().size(), files.size());
    for (const auto &result : downloader->results()) {
        EXPECT_EQ(result.state, DownloadFileState::SUCCEEDED);
    }
}

TEST_F(EngineDownloadsTest, AServerErrorFailsTheJobWithItsExplanation) {
    // The stub answers every request with 404, whatever the path.
    test::StubHttpServer server([](const test::StubRequest &) { return test::StubResponse{404}; });
    EngineOptions options = test::test_engine_options();
    options.fetcher = std::make_shared<ArchiveDownloader>(quick_settings());
    Engine engine(nullptr, options);
    fs::create_directories(served_);

    ASSERT_TRUE(engine.start(served_files(server.endpoint()), test::job_params(false)));
    ASSERT_TRUE(engine.wait_until_idle(60s));

    EXPECT_EQ(engine.state(), JobState::FAILED);
    EXPECT_EQ(engine.stage(), JobStage::DOWNLOAD);
    EXPECT_THAT(engine.status().error_text(), ::testing::StartsWith("A 404 HTTP error occurred while downloading ["));
    // Nine requests: each of the three files is asked for three times before the job fails.
    EXPECT_EQ(server.request_count(), 9u) << "three passes over the three files";
}

TEST_F(EngineDownloadsTest, FreeSpaceBelowTheMinimumStopsTheJob) {
    fs::create_directories(served_);
    struct Case {
        double free_bytes;
        JobState state;
    } cases[] = {{4.9e9, JobState::LOW_DISK_SPACE}, {5.1e9, JobState::COMPLETED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.free_bytes);
        // The downloads folder is emptied for each case, so every case fetches all of its files
        // again.
        fs::remove_all(config_.downloads());
        std::mutex mutex;
        std::condition_variable asked;
        int queries = 0;
        // The server answers only once the monitor has looked; a job short of space never gets an answer.
        test::StubHttpServer server([&](const test::StubRequest &request) {
            std::unique_lock lock(mutex);
            asked.wait_for(lock, 10s, [&] { return queries > 0; });
            test::StubResponse response{200, {}, test::read_file_bytes(served_ / fs::path(request.path).filename())};
            // When space is short, the response is given stall_after = 10, so the download does
            // not finish on its own and only the monitor can end the job.
            if (c.state != JobState::COMPLETED) {
                response.stall_after = 10;
            }
            return response;
        });
        EngineOptions options = test::test_engine_options();
        options.fetcher = std::make_shared<ArchiveDownloader>(quick_settings());
        // A 5 ms tick makes the monitor query free space often while the download runs.
        options.disk_tick = 5ms;
        // The query is expected on the downloads folder; it counts itself and wakes the waiting
        // request handler.
        options.free_space = [&](const fs::path &path) {
            EXPECT_EQ(path, config_.downloads());
            std::lock_guard lock(mutex);
            ++queries;
            asked.notify_all();
            return static_cast<std::uintmax_t>(c.free_bytes);
        };
        JobParams params = test::job_params(false);
        // With download_only the job ends after DOWNLOAD, so both cases expect that stage.
        params.download_only = true;
        Engine engine(nullptr, options);

        ASSERT_TRUE(engine.start(served_files(server.endpoint()), params));
        ASSERT_TRUE(engine.wait_until_idle(60s));

        EXPECT_EQ(engine.state(), c.state) << engine.status().error_text();
        EXPECT_EQ(engine.stage(), JobStage::DOWNLOAD);
        if (c.state == JobState::LOW_DISK_SPACE) {
            // A job stopped for low space ends in its own state, LOW_DISK_SPACE, and reports no
            // error text.
            EXPECT_EQ(engine.status().error_text(), "") << "a stop for low space is no failure";
        }
    }
}

} // namespace
} // namespace zelvane
