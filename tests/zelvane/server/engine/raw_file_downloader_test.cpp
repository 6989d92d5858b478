#include "zelvane/server/engine/raw_file_downloader.h"

#include "download_test_host.h"
#include "support/capture_logger.h"
#include "support/nginx_server.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "zelvane/common/hashing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::catalogue_file;
using test::raw_bytes;

class RawFileDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloads = dir / "downloads";
        served = dir / "served";
        fs::create_directories(downloads);
        fs::create_directories(served);
    }

    // Quick to give up and quick to notice a stop; "localhost" stands for the archive's own servers.
    static DownloadSettings test_settings() {
        DownloadSettings settings;
        settings.archive_host_suffix = "localhost";
        settings.poll_interval = std::chrono::milliseconds(50);
        settings.low_speed_time_s = 1;
        settings.connect_timeout_s = 5;
        return settings;
    }

    std::unique_ptr<RawFileDownloader> make_downloader(DownloadSettings settings = test_settings()) {
        auto downloader =
            std::make_unique<RawFileDownloader>(host, nullptr, "run-1", std::move(settings), log.logger());
        downloader->set_downloads_dir(downloads);
        return downloader;
    }

    // A file that nginx serves, and its catalogue entry at `base`.
    std::shared_ptr<OpenDataArchiveFile> serve(const std::string &name, const std::string &bytes,
                                               const std::string &base) {
        test::write_file_bytes(served / name, bytes);
        return catalogue_file(base + "/" + name, bytes.size(), md5_hex(bytes), next_index++);
    }

    test::NginxServer &nginx() {
        if (!nginx_) {
            nginx_ = std::make_unique<test::NginxServer>(served);
        }
        return *nginx_;
    }

    std::vector<DownloadFileState> states(const RawFileDownloader &downloader) {
        std::lock_guard lock(downloader.list_mutex());
        std::vector<DownloadFileState> result;
        for (const auto &file : downloader.results()) {
            result.push_back(file.state);
        }
        return result;
    }

    std::vector<std::string> ranges() {
        std::vector<std::string> result;
        for (const auto &request : nginx().requests()) {
            result.push_back(request.range);
        }
        return result;
    }

    test::TempDir dir;
    fs::path downloads;
    fs::path served;
    test::DownloadTestHost host;
    test::CaptureLogger log;
    std::unique_ptr<test::NginxServer> nginx_;
    uint64_t next_index = 0;
};

TEST_F(RawFileDownloaderTest, FreshFilesArriveWholeAndVerified) {
    const std::string first = raw_bytes(300000, 1);
    const std::string second = raw_bytes(5000, 2);
    ODAFileSet files{serve("a.raw", first, nginx().url()), serve("b.raw", second, nginx().url())};
    files.insert(catalogue_file(nginx().url() + "/b.raw", second.size(), md5_hex(second), next_index++));
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(files), 1);

    EXPECT_EQ(test::read_file_bytes(downloads / "a.raw"), first);
    EXPECT_EQ(test::read_file_bytes(downloads / "b.raw"), second);
    // The second entry for b.raw finds it complete and only checks it.
    EXPECT_EQ(states(*downloader), std::vector<DownloadFileState>(3, DownloadFileState::SUCCEEDED));
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""})) << "a plain server is asked for whole files";
    EXPECT_EQ(host.download_stages, 1);
    EXPECT_TRUE(host.running) << "success leaves the job running";
    EXPECT_EQ(downloader->file_count(), 3);
    {
        std::lock_guard lock(downloader->list_mutex());
        EXPECT_TRUE(downloader->transfers().empty());
        EXPECT_EQ(downloader->results()[0].http_code, 200);
        EXPECT_EQ(downloader->results()[0].md5_result, md5_hex(first));
        EXPECT_DOUBLE_EQ(downloader->results()[0].md5_percent, 100.0);
        EXPECT_EQ(downloader->results()[2].http_code, 0);
    }
    EXPECT_TRUE(log.contains("3 already downloaded. Check its md5 sum..."));
    EXPECT_EQ(log.text().find("Resuming"), std::string::npos);
}

TEST_F(RawFileDownloaderTest, ArchiveServerFilesComeHeadFirstAndResumeFromTheirSize) {
    const std::string bytes = raw_bytes(65536, 3);
    struct Case {
        const char *name;
        size_t present; // bytes already on disk; 0 = no file
        std::vector<std::string> ranges;
    } cases[] = {
        {"new file", 0, {"bytes=0-9999", "bytes=10000-"}},
        {"short head fetched again", 5000, {"bytes=0-9999", "bytes=10000-"}},
        {"resumed after the head", 20000, {"bytes=20000-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(downloads / "h.raw");
        if (c.present > 0) {
            test::write_file_bytes(downloads / "h.raw", bytes.substr(0, c.present));
        }
        nginx_.reset();
        ODAFileSet files{serve("h.raw", bytes, nginx().url("localhost"))};
        auto downloader = make_downloader();
        EXPECT_EQ(downloader->download_files(files), 1);
        EXPECT_EQ(test::read_file_bytes(downloads / "h.raw"), bytes);
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(states(*downloader), std::vector<DownloadFileState>{DownloadFileState::SUCCEEDED})
            << "only the last transfer of a file gives a result";
    }
}

TEST_F(RawFileDownloaderTest, PartialFileOnAPlainServerIsResumed) {
    const std::string bytes = raw_bytes(40000, 4);
    test::write_file_bytes(downloads / "p.raw", bytes.substr(0, 300));
    ODAFileSet files{serve("p.raw", bytes, nginx().url())};
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(files), 1);

    EXPECT_EQ(test::read_file_bytes(downloads / "p.raw"), bytes);
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=300-"});
    EXPECT_TRUE(log.contains("Resuming " + nginx().url() + "/p.raw from offset 300 bytes"));
}

TEST_F(RawFileDownloaderTest, WrongMd5IsReportedEveryPassAndTheFileStays) {
    const std::string bytes = raw_bytes(20000, 5);
    const std::string real = md5_hex(bytes);
    std::string upper = real;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        const char *name;
        std::string catalogue_md5;
    } cases[] = {{"other sum", md5_hex("something else")}, {"same sum in upper case", upper}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(downloads / "m.raw");
        auto file = serve("m.raw", bytes, nginx().url());
        file->md5_sum = c.catalogue_md5;
        auto downloader = make_downloader();
        host.download_stages = 0;

        EXPECT_EQ(downloader->download_files(ODAFileSet{file}), 3);

        EXPECT_EQ(host.download_stages, 3);
        EXPECT_FALSE(host.running);
        EXPECT_EQ(test::read_file_bytes(downloads / "m.raw"), bytes) << "a complete file is never deleted";
        EXPECT_EQ(host.message(), "The download claimed to be successful, but " + file->download_link +
                                      " had an unexpected MD5 sum: " + real + " vs " + c.catalogue_md5 +
                                      ". You can try to download it again.");
        EXPECT_TRUE(log.contains("MD5 sum mismatch: " + real + " vs " + c.catalogue_md5));
        host.running = true;
    }
    EXPECT_EQ(nginx().requests().size(), 2u) << "each case fetched the file once; the later passes only checked it";
}

TEST_F(RawFileDownloaderTest, NotFoundRemovesThePartialFileAndExplainsWithSafeLinks) {
    const std::string name = "gone(1).raw";
    test::write_file_bytes(downloads / name, "partial");
    const std::string url = nginx().url() + "/" + name;
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(ODAFileSet{catalogue_file(url, 1000, md5_hex("x"))}), 6);

    EXPECT_FALSE(fs::exists(downloads / name));
    EXPECT_EQ(states(*downloader), std::vector<DownloadFileState>{DownloadFileState::HTTP_FAILED});
    EXPECT_FALSE(host.running);
    const std::string encoded = nginx().url() + "/gone%281%29.raw";
    EXPECT_EQ(host.message().rfind("A 404 HTTP error occurred while downloading [" + nginx().url() +
                                       "/gone\\(1\\).raw](" + encoded + ").",
                                   0),
              0u)
        << host.message();
    // Every link of the message is a web link.
    const std::regex link(R"(\]\(([^)]*)\))");
    int links = 0;
    const std::string message = host.message();
    for (std::sregex_iterator it(message.begin(), message.end(), link), end; it != end; ++it) {
        EXPECT_TRUE((*it)[1].str().rfind("http", 0) == 0) << (*it)[1].str();
        ++links;
    }
    EXPECT_EQ(links, 3);
    EXPECT_TRUE(log.contains("Download failed. Removed file: " + (downloads / name).string()));
    EXPECT_TRUE(log.contains("Downloaded failed with code 404."));
}

TEST_F(RawFileDownloaderTest, SizeDifferentFromTheCatalogueIsAMismatch) {
    const std::string bytes = raw_bytes(12345, 6);
    auto file = serve("s.raw", bytes, nginx().url());
    file->size_bytes = 20000;
    auto downloader = make_downloader();

    // The short file stays after the first pass; the second resumes past the server's end and gets an HTTP error,
    // which removes it; the third fetches it whole again.
    EXPECT_EQ(downloader->download_files(ODAFileSet{file}), 2);

    std::vector<int> statuses;
    for (const auto &request : nginx().requests()) {
        statuses.push_back(request.status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 416, 200}));
    EXPECT_EQ(test::read_file_bytes(downloads / "s.raw"), bytes);
    EXPECT_EQ(host.message(),
              "The download claimed to be successful, but had an unexpected size of 12345 vs 20000 bytes");
    EXPECT_TRUE(log.contains("Unexpected number of bytes downloaded: 12345 vs 20000"));
}

TEST_F(RawFileDownloaderTest, SmallArchiveFileArrivesInItsHeadAndIsVerifiedByTheNextPass) {
    const std::string bytes = raw_bytes(4000, 7);
    ODAFileSet files{serve("small.raw", bytes, nginx().url("localhost"))};
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(files), 1);

    EXPECT_EQ(host.download_stages, 2);
    EXPECT_TRUE(log.contains("Head attempted to transfer, but failed for 1"));
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-9999"});
    EXPECT_EQ(test::read_file_bytes(downloads / "small.raw"), bytes);
}

TEST_F(RawFileDownloaderTest, EmptyJobSucceedsInOnePass) {
    auto downloader = make_downloader();
    EXPECT_EQ(downloader->download_files(ODAFileSet{}), 1);
    EXPECT_EQ(host.download_stages, 1);
    EXPECT_EQ(downloader->links_hash(), 14695981039346656037ull);
}

TEST_F(RawFileDownloaderTest, LocalFileNamesStayInsideTheDownloadsFolder) {
    auto downloader = make_downloader();
    struct Good {
        std::string url;
        std::string name;
    } good[] = {{"http://host/dir/file.raw", "file.raw"},
                {"no-slash.raw", "no-slash.raw"},
                {"http://host/dir\\back.raw", "back.raw"},
                {"http://host/x.raw?token=1", "x.raw?token=1"}};
    for (const auto &g : good) {
        EXPECT_EQ(downloader->download_path(g.url), downloads / g.name) << g.url;
    }
    const std::vector<std::string> bad_links = {
        "http://host/dir/",     "http://host/.",        "http://host/..", "..", "",
        "http://host/a\nb.raw", "http://host/a\x7f.raw"};
    for (const auto &bad : bad_links) {
        EXPECT_THROW(downloader->download_path(bad), std::runtime_error) << bad;
    }
    // Such a link fails the stage before anything is fetched.
    EXPECT_THROW(downloader->download_files(ODAFileSet{catalogue_file("http://127.0.0.1:1/..", 1, "x")}),
                 std::runtime_error);
    EXPECT_EQ(host.download_stages, 0);
}

TEST_F(RawFileDownloaderTest, TlsPeersAreVerifiedAgainstTheConfiguredAuthority) {
    const auto certificates = test::TestCertificates::make(dir.path());
    const std::string bytes = raw_bytes(30000, 8);
    test::write_file_bytes(served / "t.raw", bytes);
    test::NginxServer tls(served, certificates.server);
    const auto file = catalogue_file(tls.url("localhost") + "/t.raw", bytes.size(), md5_hex(bytes));

    auto untrusted = make_downloader();
    EXPECT_EQ(untrusted->download_files(ODAFileSet{file}), 4) << "an unknown authority is refused";
    EXPECT_EQ(fs::file_size(downloads / "t.raw"), 0u);
    EXPECT_TRUE(log.contains("Download failed: Curl error SSL peer certificate or SSH remote key was not OK"));

    DownloadSettings settings = test_settings();
    settings.ca_file = certificates.ca_certificate.string();
    auto trusted = make_downloader(settings);
    EXPECT_EQ(trusted->download_files(ODAFileSet{file}), 1);
    EXPECT_EQ(test::read_file_bytes(downloads / "t.raw"), bytes);
    EXPECT_EQ(tls.requests().back().range, "bytes=10000-") << "an https archive server is fetched head first";
}

} // namespace
} // namespace zelvane
