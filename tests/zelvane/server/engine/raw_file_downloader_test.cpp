/*
 * Runs RawFileDownloader against a real nginx server and a scripted stub server, then checks the
 * files on disk, the per-file states, the Range headers sent, the host's message and the log.
 * make_downloader hands each downloader the fixture's test host, a capture logger, short timeouts
 * and a downloads folder inside a temporary directory, and serve places a file for nginx and
 * returns its catalogue entry with its size and MD5. download_files runs the stage in passes, each
 * counted in host.download_stages, and returns a result code. results and transfers are read only
 * while list_mutex is held.
 */
#include "zelvane/server/engine/raw_file_downloader.h"

#include "download_test_host.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/nginx_server.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::catalogue_file;
using test::raw_bytes;

int occurrences(const std::string &text, const std::string &fragment) {
    int count = 0;
    // The search restarts one byte after each hit, so overlapping matches count too.
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

// What a plain web server answers for one file, byte ranges included.
test::StubResponse file_answer(const test::StubRequest &request, const std::string &bytes) {
    test::StubResponse response;
    const std::string range = request.header("Range");
    // Without a Range header that begins with "bytes=", the whole body goes out with the default
    // status.
    if (range.rfind("bytes=", 0) != 0) {
        response.body = bytes;
        return response;
    }
    const auto dash = range.find('-');
    // For "bytes=300-" on a 5000-byte file, first is 300 and, with nothing after the dash, last is
    // 4999; the answer is 206 with "bytes 300-4999/5000" and 4700 bytes. first must lie inside the
    // file, or substr throws.
    const size_t first = std::stoul(range.substr(6, dash - 6));
    const size_t last = dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : bytes.size() - 1;
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                       std::to_string(bytes.size()));
    response.body = bytes.substr(first, last - first + 1);
    return response;
}

// Each test gets a fresh temporary directory, with a downloads folder the downloader writes to and
// a served folder nginx reads from.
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
        // Links built with nginx().url("localhost") match this suffix and are fetched head first;
        // links built with the plain url() are not.
        settings.archive_host_suffix = "localhost";
        settings.poll_interval = std::chrono::milliseconds(50);
        settings.low_speed_time_s = 1;
        settings.connect_timeout_s = 5;
        return settings;
    }

    std::unique_ptr<RawFileDownloader> make_downloader(DownloadSettings settings = test_settings()) {
        // nullptr goes where a cloud client would go, which is why each job logs one "No cloud
        // client" warning.
        auto downloader =
            std::make_unique<RawFileDownloader>(host, nullptr, "run-1", std::move(settings), log.logger());
        downloader->set_downloads_dir(downloads);
        return downloader;
    }

    // A file that nginx serves, and its catalogue entry at `base`.
    std::shared_ptr<OpenDataArchiveFile> serve(const std::string &name, const std::string &bytes,
                                               const std::string &base) {
        test::write_file_bytes(served / name, bytes);
        // Each entry gets the next index, so two entries with the same link stay apart in the set.
        return catalogue_file(base + "/" + name, bytes.size(), md5_hex(bytes), next_index++);
    }

    test::NginxServer &nginx() {
        // nginx starts on first use; tests reset nginx_ to get a new server whose request log
        // holds only their own requests.
        if (!nginx_) {
            nginx_ = std::make_unique<test::NginxServer>(served);
        }
        return *nginx_;
    }

    std::vector<DownloadFileState> states(const RawFileDownloader &downloader) {
        // The downloader updates results under list_mutex, so the states are copied out while it
        // is held.
        std::lock_guard lock(downloader.list_mutex());
        std::vector<DownloadFileState> result;
        for (const auto &file : downloader.results()) {
            result.push_back(file.state);
        }
        return result;
    }

    // The Range headers of the requests nginx answered, once it has logged the `expected` ones.
    std::vector<std::string> ranges(size_t expected) {
        std::vector<std::string> result;
        // requests waits until nginx has logged the expected number of requests.
        for (const auto &request : nginx().requests(expected)) {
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
    // Two entries for b.raw share one link but not their index, so the set keeps three entries
    // that all write into the downloads folder.
    ODAFileSet files{serve("a.raw", first, nginx().url()), serve("b.raw", second, nginx().url())};
    files.insert(catalogue_file(nginx().url() + "/b.raw", second.size(), md5_hex(second), next_index++));
    auto downloader = make_downloader();

    // Result 1 means the whole job succeeded.
    EXPECT_EQ(downloader->download_files(files), 1);

    EXPECT_EQ(test::read_file_bytes(downloads / "a.raw"), first);
    EXPECT_EQ(test::read_file_bytes(downloads / "b.raw"), second);
    // The second entry for b.raw finds it complete and only checks it.
    EXPECT_EQ(states(*downloader), std::vector<DownloadFileState>(3, DownloadFileState::SUCCEEDED));
    // Empty strings mean no Range header was sent; there are only two requests because the second
    // b.raw entry finds the file already whole.
    EXPECT_EQ(ranges(2), (std::vector<std::string>{"", ""})) << "a plain server is asked for whole files";
    EXPECT_EQ(host.download_stages, 1);
    EXPECT_TRUE(host.running) << "success leaves the job running";
    EXPECT_EQ(downloader->file_count(), 3);
    {
        std::lock_guard lock(downloader->list_mutex());
        EXPECT_TRUE(downloader->transfers().empty());
        EXPECT_EQ(downloader->results()[0].http_code, 200);
        EXPECT_EQ(downloader->results()[0].md5_result, md5_hex(first));
        EXPECT_DOUBLE_EQ(downloader->results()[0].md5_percent, 100.0);
        // The third entry fetched nothing, so no HTTP code was recorded for it.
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
        // A new server per case, so ranges() sees only this case's requests.
        nginx_.reset();
        ODAFileSet files{serve("h.raw", bytes, nginx().url("localhost"))};
        auto downloader = make_downloader();
        // The host and the log carry over between cases, so the pass count and the success count
        // are measured from these baselines.
        const int passes_before = host.download_stages;
        const int succeeded_before = occurrences(log.text(), "Download succeeded");
        EXPECT_EQ(downloader->download_files(files), 1);
        EXPECT_EQ(test::read_file_bytes(downloads / "h.raw"), bytes);
        EXPECT_EQ(ranges(c.ranges.size()), c.ranges);
        EXPECT_EQ(states(*downloader), std::vector<DownloadFileState>{DownloadFileState::SUCCEEDED})
            << "only the last transfer of a file gives a result";
        // The rest of the file after its head is no head: the file is whole and verified in its first pass.
        EXPECT_EQ(host.download_stages - passes_before, 1);
        EXPECT_FALSE(log.contains("Head attempted to transfer, but failed")) << log.text();
        EXPECT_EQ(occurrences(log.text(), "Download succeeded") - succeeded_before, 1) << log.text();
    }
}

// A plain server is not fetched head first, so a 300-byte partial file resumes directly at byte
// 300.
TEST_F(RawFileDownloaderTest, PartialFileOnAPlainServerIsResumed) {
    const std::string bytes = raw_bytes(40000, 4);
    test::write_file_bytes(downloads / "p.raw", bytes.substr(0, 300));
    ODAFileSet files{serve("p.raw", bytes, nginx().url())};
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(files), 1);

    EXPECT_EQ(test::read_file_bytes(downloads / "p.raw"), bytes);
    EXPECT_EQ(ranges(1), std::vector<std::string>{"bytes=300-"});
    EXPECT_TRUE(log.contains("Resuming " + nginx().url() + "/p.raw from offset 300 bytes"));
}

// The sum comparison is case-sensitive, so even the upper-case form of the real sum is a mismatch.
// Each of the three passes reports it, and the complete file stays on disk.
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
        // The pass count is zeroed so this case's three passes can be counted.
        host.download_stages = 0;

        // A wrong sum fails the job with result 3 after three passes, and the job stops running.
        EXPECT_EQ(downloader->download_files(ODAFileSet{file}), 3);

        EXPECT_EQ(host.download_stages, 3);
        EXPECT_FALSE(host.running);
        EXPECT_EQ(test::read_file_bytes(downloads / "m.raw"), bytes) << "a complete file is never deleted";
        EXPECT_EQ(host.message(), "The download claimed to be successful, but " + file->download_link +
                                      " had an unexpected MD5 sum: " + real + " vs " + c.catalogue_md5 +
                                      ". You can try to download it again.");
        EXPECT_TRUE(log.contains("MD5 sum mismatch: " + real + " vs " + c.catalogue_md5));
        // running is set back to true so the next case starts with a running job.
        host.running = true;
    }
    // Without a cloud login nothing governs the download: one warning per job, however many passes it takes.
    EXPECT_EQ(occurrences(log.text(), "No cloud client"), 2);
    EXPECT_EQ(nginx().requests(2).size(), 2u) << "each case fetched the file once; the later passes only checked it";
}

// x.raw and z.raw get local copies of the right length but other bytes, so they are checked and
// not fetched; y.raw has no local copy and downloads clean.
TEST_F(RawFileDownloaderTest, EveryDamagedCopyOfAPassIsNamed) {
    // Two local copies of the catalogue's size whose bytes are not the catalogue's, and one sound copy.
    const std::string bytes = raw_bytes(3000, 8);
    std::vector<std::shared_ptr<OpenDataArchiveFile>> damaged;
    ODAFileSet files;
    for (const char *name : {"x.raw", "y.raw", "z.raw"}) {
        auto file = serve(name, bytes, nginx().url());
        files.insert(file);
        if (std::string(name) != "y.raw") {
            test::write_file_bytes(downloads / name, raw_bytes(3000, 9));
            damaged.push_back(file);
        }
    }
    auto downloader = make_downloader();

    // One bad sum among the files is enough for result 3.
    EXPECT_EQ(downloader->download_files(files), 3);

    std::string expected;
    // One paragraph per damaged file, joined by a blank line, in the set's order: x, then z.
    for (const auto &file : damaged) {
        expected +=
            (expected.empty() ? "" : "\n\n") + ("The download claimed to be successful, but " + file->download_link +
                                                " had an unexpected MD5 sum: " + md5_hex(raw_bytes(3000, 9)) + " vs " +
                                                md5_hex(bytes) + ". You can try to download it again.");
    }
    EXPECT_EQ(host.message(), expected);
}

// The partial file is removed on the 404, and the result is 6. In the link text the parentheses
// are escaped with backslashes, and in the target they are percent-encoded as %28 and %29.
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

// The catalogue claims 20000 bytes while the server holds 12345. A size mismatch keeps the file,
// unlike an HTTP error, so the file left at the end is the server's 12345 bytes and the result is
// 2.
TEST_F(RawFileDownloaderTest, SizeDifferentFromTheCatalogueIsAMismatch) {
    const std::string bytes = raw_bytes(12345, 6);
    auto file = serve("s.raw", bytes, nginx().url());
    file->size_bytes = 20000;
    auto downloader = make_downloader();

    // The short file stays after the first pass; the second resumes past the server's end and gets an HTTP error,
    // which removes it; the third fetches it whole again.
    EXPECT_EQ(downloader->download_files(ODAFileSet{file}), 2);

    std::vector<int> statuses;
    for (const auto &request : nginx().requests(3)) {
        statuses.push_back(request.status);
    }
    // The requests come as full, then resumed past the end and refused with 416, then full again.
    EXPECT_EQ(statuses, (std::vector<int>{200, 416, 200}));
    EXPECT_EQ(test::read_file_bytes(downloads / "s.raw"), bytes);
    EXPECT_EQ(host.message(),
              "The download claimed to be successful, but had an unexpected size of 12345 vs 20000 bytes");
    EXPECT_TRUE(log.contains("Unexpected number of bytes downloaded: 12345 vs 20000"));
}

// The 4000-byte file fits inside the 10000-byte head request. The head's own pass marks it failed,
// and the second pass finds it whole and verifies it without another request, so nginx sees one
// request.
TEST_F(RawFileDownloaderTest, SmallArchiveFileArrivesInItsHeadAndIsVerifiedByTheNextPass) {
    const std::string bytes = raw_bytes(4000, 7);
    ODAFileSet files{serve("small.raw", bytes, nginx().url("localhost"))};
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(files), 1);

    EXPECT_EQ(host.download_stages, 2);
    EXPECT_TRUE(log.contains("Head attempted to transfer, but failed for 1"));
    EXPECT_EQ(ranges(1), std::vector<std::string>{"bytes=0-9999"});
    EXPECT_EQ(test::read_file_bytes(downloads / "small.raw"), bytes);
}

// With no catalogue sum the head pass still refuses the file; its log line compares two empty
// sums. Only the second pass accepts it on its size, so "Download succeeded" appears once.
TEST_F(RawFileDownloaderTest, AShortHeadIsNeverASuccessAlsoWithoutACatalogueSum) {
    const std::string bytes = raw_bytes(4000, 7);
    serve("small.raw", bytes, nginx().url("localhost"));
    const std::string url = nginx().url("localhost") + "/small.raw";
    auto downloader = make_downloader();
    const auto file = catalogue_file(url, bytes.size(), "", next_index++);

    EXPECT_EQ(downloader->download_files(ODAFileSet{file}), 1);

    // The head's own pass fails the file; only the next pass, which finds it whole, accepts it.
    EXPECT_EQ(host.download_stages, 2);
    EXPECT_TRUE(log.contains("Head attempted to transfer, but failed for 1"));
    EXPECT_TRUE(log.contains("MD5 sum mismatch:  vs  for file " + url));
    EXPECT_EQ(occurrences(log.text(), "Download succeeded"), 1);
}

// With no published sum, a file whose size matches the catalogue is accepted with a warning,
// however it arrived. A different size gives SIZE_MISMATCH and result 2, and the file stays.
TEST_F(RawFileDownloaderTest, FileWithoutAPublishedSumIsAcceptedOnItsSize) {
    const std::string bytes = raw_bytes(30000, 12);
    struct Case {
        const char *name;
        bool archive; // fetched head first from the archive's own servers
        bool present; // already whole in the downloads folder
        int64_t catalogue_size;
        int result;
        DownloadFileState state;
    } cases[] = {
        {"fetched whole", false, false, 30000, 1, DownloadFileState::SUCCEEDED},
        {"fetched head first", true, false, 30000, 1, DownloadFileState::SUCCEEDED},
        {"already present", false, true, 30000, 1, DownloadFileState::SUCCEEDED},
        {"another size", false, false, 40000, 2, DownloadFileState::SIZE_MISMATCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(downloads / "n.raw");
        if (c.present) {
            test::write_file_bytes(downloads / "n.raw", bytes);
        }
        nginx_.reset();
        auto file = serve("n.raw", bytes, c.archive ? nginx().url("localhost") : nginx().url());
        file->md5_sum.clear();
        file->size_bytes = static_cast<uint64_t>(c.catalogue_size);
        // A logger per case, so contains() sees only this case's lines.
        test::CaptureLogger case_log;
        RawFileDownloader downloader(host, nullptr, "run-1", test_settings(), case_log.logger());
        downloader.set_downloads_dir(downloads);

        EXPECT_EQ(downloader.download_files(ODAFileSet{file}), c.result);

        EXPECT_EQ(states(downloader), std::vector<DownloadFileState>{c.state});
        EXPECT_EQ(
            case_log.contains(file->download_link + " has no published MD5 sum; accepted on its size of 30000 bytes"),
            c.result == 1);
        EXPECT_EQ(test::read_file_bytes(downloads / "n.raw"), bytes);
        if (c.result == 1) {
            std::lock_guard lock(downloader.list_mutex());
            // md5_result is filled in even though there is no catalogue sum to compare it with.
            EXPECT_EQ(downloader.results().at(0).md5_result, md5_hex(bytes)) << "the sum is still computed";
        }
    }
}

// No files still counts one pass with result 1.
TEST_F(RawFileDownloaderTest, EmptyJobSucceedsInOnePass) {
    auto downloader = make_downloader();
    EXPECT_EQ(downloader->download_files(ODAFileSet{}), 1);
    EXPECT_EQ(host.download_stages, 1);
    // links_hash of an empty list is this starting value; the next test expects it to differ once
    // a link is in.
    EXPECT_EQ(downloader->links_hash(), 14695981039346656037ull);
}

TEST_F(RawFileDownloaderTest, FileCountAndLinksHashAnswerWhileTheListsAreLocked) {
    // The job panel reads the lists under the list mutex together with the file count; a count that waited for that
    // mutex would hang a reader that holds it.
    const std::string bytes = raw_bytes(1000, 13);
    auto downloader = make_downloader();
    ASSERT_EQ(downloader->download_files(ODAFileSet{serve("c.raw", bytes, nginx().url())}), 1);
    std::unique_lock lock(downloader->list_mutex());
    // Both calls run on other threads while this thread holds list_mutex. Each must finish within
    // five seconds, which it can only do if it never waits for that mutex.
    auto count = std::async(std::launch::async, [&] { return downloader->file_count(); });
    auto hash = std::async(std::launch::async, [&] { return downloader->links_hash(); });
    const bool count_ready = count.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool hash_ready = hash.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // results is read here under the held lock, as the job panel would read it.
    const size_t results = downloader->results().size();
    lock.unlock(); // lets a waiting reader finish, so that a failure cannot hang the test
    EXPECT_TRUE(count_ready);
    EXPECT_TRUE(hash_ready);
    EXPECT_EQ(count.get(), 1);
    EXPECT_NE(hash.get(), 14695981039346656037ull);
    EXPECT_EQ(results, 1u);
}

// download_path keeps what follows the last slash or backslash, query text included, under the
// downloads folder. Empty names, ".", "..", and names with a newline or another control character
// throw invalid_argument.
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
        EXPECT_THROW(downloader->download_path(bad), std::invalid_argument) << bad;
    }
    // Such a link fails the stage before anything is fetched.
    EXPECT_THROW(downloader->download_files(ODAFileSet{catalogue_file("http://127.0.0.1:1/..", 1, "x")}),
                 std::invalid_argument);
    EXPECT_EQ(host.download_stages, 0);
}

TEST_F(RawFileDownloaderTest, TlsPeersAreVerifiedAgainstTheConfiguredAuthority) {
    const auto certificates = test::TestCertificates::make(dir.path());
    const std::string bytes = raw_bytes(30000, 8);
    test::write_file_bytes(served / "t.raw", bytes);
    test::NginxServer tls(served, certificates.server);
    const auto file = catalogue_file(tls.url("localhost") + "/t.raw", bytes.size(), md5_hex(bytes));

    // Without ca_file the peer is refused, with result 4.
    auto untrusted = make_downloader();
    EXPECT_EQ(untrusted->download_files(ODAFileSet{file}), 4) << "an unknown authority is refused";
    // A refused transfer leaves an empty file behind, not no file at all.
    EXPECT_EQ(fs::file_size(downloads / "t.raw"), 0u);
    EXPECT_TRUE(log.contains("Download failed: Curl error SSL peer certificate or SSH remote key was not OK"));

    DownloadSettings settings = test_settings();
    // With the test authority set as ca_file, the same link downloads whole.
    settings.ca_file = certificates.ca_certificate.string();
    auto trusted = make_downloader(settings);
    EXPECT_EQ(trusted->download_files(ODAFileSet{file}), 1);
    EXPECT_EQ(test::read_file_bytes(downloads / "t.raw"), bytes);
    const auto answered = tls.requests(2);
    ASSERT_GE(answered.size(), 2u);
    // The last request answered is the rest after the head.
    EXPECT_EQ(answered.back().range, "bytes=10000-") << "an https archive server is fetched head first";
}

// The faults of a misbehaving server, played by the stub server.
class RawFileDownloaderFaultTest : public RawFileDownloaderTest {
protected:
    std::shared_ptr<OpenDataArchiveFile> stub_file(const std::string &name, const std::string &bytes) {
        return catalogue_file(stub.endpoint() + "/" + name, bytes.size(), md5_hex(bytes), next_index++);
    }

    // The stub answers 404 until a test sets its own handler.
    test::StubHttpServer stub{[](const test::StubRequest &) { return test::StubResponse{404}; }};
};

// The first request stalls after 1000 bytes, and the low-speed limit ends it. The partial file
// keeps those bytes, and the second pass resumes with bytes=1000-.
TEST_F(RawFileDownloaderFaultTest, StalledTransferFailsAndTheNextPassResumesIt) {
    const std::string bytes = raw_bytes(50000, 9);
    std::atomic<int> calls{0};
    stub.set_handler([&](const test::StubRequest &request) {
        auto response = file_answer(request, bytes);
        // calls++ == 0 holds only for the first request, so the retry is served in full.
        if (calls++ == 0) {
            response.stall_after = 1000;
        }
        return response;
    });
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(ODAFileSet{stub_file("stall.raw", bytes)}), 1);

    ASSERT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(stub.requests()[0].header("Range"), "");
    EXPECT_EQ(stub.requests()[1].header("Range"), "bytes=1000-");
    EXPECT_EQ(test::read_file_bytes(downloads / "stall.raw"), bytes);
    EXPECT_TRUE(log.contains("Only 1000 of 50000 bytes downloaded."));
    EXPECT_EQ(host.download_stages, 2);
}

// Every request gets a 500. The first resumes the 7-byte "partial" file at byte 7, and the error
// removes the file; three passes end with result 6 and no file.
TEST_F(RawFileDownloaderFaultTest, ServerErrorRemovesTheFileEveryPass) {
    stub.set_handler([](const test::StubRequest &) { return test::StubResponse{500, {}, "broken"}; });
    test::write_file_bytes(downloads / "e.raw", "partial");
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(ODAFileSet{stub_file("e.raw", raw_bytes(2000))}), 6);

    EXPECT_EQ(stub.request_count(), 3u);
    EXPECT_EQ(stub.requests()[0].header("Range"), "bytes=7-") << "the partial file was resumed first";
    EXPECT_FALSE(fs::exists(downloads / "e.raw"));
    EXPECT_EQ(host.message().rfind("A 500 HTTP error occurred while downloading [", 0), 0u);
}

TEST_F(RawFileDownloaderFaultTest, RedirectsAreFollowedToWebAddressesOnly) {
    const std::string bytes = raw_bytes(3000, 10);
    struct Case {
        const char *name;
        std::string location;
        int result;
    } cases[] = {{"to another path", "/real.raw", 1},
                 {"to a local file", "file:///etc/hostname", 4},
                 {"to another protocol", "ftp://127.0.0.1:1/real.raw", 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(downloads / "moved.raw");
        stub.set_handler([&](const test::StubRequest &request) {
            if (request.path == "/real.raw") {
                return file_answer(request, bytes);
            }
            return test::StubResponse{302, {{"Location", c.location}}, {}};
        });
        auto downloader = make_downloader();
        EXPECT_EQ(downloader->download_files(ODAFileSet{stub_file("moved.raw", bytes)}), c.result);
        if (c.result == 1) {
            EXPECT_EQ(test::read_file_bytes(downloads / "moved.raw"), bytes);
        } else {
            EXPECT_EQ(fs::file_size(downloads / "moved.raw"), 0u);
            std::lock_guard lock(downloader->list_mutex());
            EXPECT_EQ(downloader->results().at(0).curl_code, CURLE_UNSUPPORTED_PROTOCOL);
            EXPECT_FALSE(downloader->results().at(0).error_text.empty());
        }
    }
}

// The stub sends the full body with 200 even to a resume request. Appending it would give 8300
// bytes, so the downloader removes the partial file, and the next pass asks for the whole file
// without a Range header.
TEST_F(RawFileDownloaderFaultTest, ServerIgnoringRangesGetsTheWholeFileNextPass) {
    const std::string bytes = raw_bytes(8000, 11);
    stub.set_handler([&](const test::StubRequest &) { return test::StubResponse{200, {}, bytes}; });
    test::write_file_bytes(downloads / "whole.raw", bytes.substr(0, 300));
    auto downloader = make_downloader();

    EXPECT_EQ(downloader->download_files(ODAFileSet{stub_file("whole.raw", bytes)}), 1);

    ASSERT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(stub.requests()[0].header("Range"), "bytes=300-");
    EXPECT_EQ(stub.requests()[1].header("Range"), "");
    EXPECT_EQ(test::read_file_bytes(downloads / "whole.raw"), bytes) << "never the whole file after the partial one";
    EXPECT_TRUE(log.contains("does not resume downloads; removed the partial file"));
}

// What the running transfers have taken so far, as the download panel reads it.
int64_t bytes_received(const RawFileDownloader &downloader) {
    // Takes list_mutex and then each transfer's own mutex, in that order, to read received.
    std::lock_guard lock(downloader.list_mutex());
    int64_t received = 0;
    for (const auto &transfer : downloader.transfers()) {
        std::lock_guard transfer_lock(transfer->mutex);
        received += transfer->received;
    }
    return received;
}

// Each stop ends the first pass with the code of its reason, and LOW_DISK_SPACE throws instead.
// Transfers and results are cleared, and the 500 bytes already taken stay on disk.
TEST_F(RawFileDownloaderFaultTest, StopsEndThePassAndGiveTheStageResult) {
    const std::string bytes = raw_bytes(100000, 12);
    struct Case {
        StopReason reason;
        int result;
    } cases[] = {{StopReason::USER_REQUEST, 7},
                 {StopReason::ENGINE_DESTRUCT, 7},
                 {StopReason::PREVENT_SWITCH, 8},
                 {StopReason::THROTTLE_SWITCH, 9},
                 {StopReason::LOW_DISK_SPACE, -100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(stop_reason_name(c.reason));
        fs::remove(downloads / "stop.raw");
        // The stop, the running flag and the pass count are reset, so each case starts a fresh
        // job.
        host.request_stop(StopReason::CONTINUE);
        host.running = true;
        host.download_stages = 0;
        stub.set_handler([&](const test::StubRequest &request) {
            auto response = file_answer(request, bytes);
            response.stall_after = 500;
            return response;
        });
        auto downloader = make_downloader();
        // The stop comes once the transfer has taken the first 500 bytes, while the server keeps it open.
        std::thread stopper([&] {
            EXPECT_TRUE(test::eventually([&] { return bytes_received(*downloader) >= 500; }));
            host.request_stop(c.reason);
        });
        if (c.reason == StopReason::LOW_DISK_SPACE) {
            try {
                downloader->download_files(ODAFileSet{stub_file("stop.raw", bytes)});
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "low disk space during download");
            }
        } else {
            EXPECT_EQ(downloader->download_files(ODAFileSet{stub_file("stop.raw", bytes)}), c.result);
        }
        stopper.join();
        EXPECT_FALSE(host.running);
        EXPECT_EQ(host.download_stages, 1);
        std::lock_guard lock(downloader->list_mutex());
        EXPECT_TRUE(downloader->transfers().empty());
        EXPECT_TRUE(downloader->results().empty());
        EXPECT_EQ(fs::file_size(downloads / "stop.raw"), 500u) << "a stopped transfer leaves its part for later";
    }
    // Five cases give one stop line and one join line each.
    EXPECT_EQ(occurrences(log.text(), "Download stopped inside download_many loop"), 5);
    EXPECT_EQ(occurrences(log.text(), "download thread joined."), 5);
}

TEST_F(RawFileDownloaderTest, StopEndsTheCheckOfAFileAlreadyThereWithoutAVerdict) {
    // 8 << 20 is 8388608 bytes, large enough that the sum check is still reading when it notices
    // the stop requested before the call.
    const std::string bytes = raw_bytes(8 << 20, 14);
    test::write_file_bytes(downloads / "there.raw", bytes);
    auto downloader = make_downloader();
    host.request_stop(StopReason::USER_REQUEST);

    // The stop gives result 7 even though the file was only being checked.
    EXPECT_EQ(downloader->download_files(
                  ODAFileSet{catalogue_file("http://127.0.0.1:9/there.raw", bytes.size(), md5_hex(bytes))}),
              7);

    // The check read nothing after the stop: the file is neither verified nor called damaged.
    EXPECT_EQ(states(*downloader), std::vector<DownloadFileState>{DownloadFileState::UNKNOWN});
    EXPECT_EQ(host.message(), "");
    EXPECT_FALSE(log.contains("MD5 sum mismatch"));
    EXPECT_EQ(test::read_file_bytes(downloads / "there.raw"), bytes);
}

// The handler deletes the local file while it is being written, so reading its size afterwards
// throws filesystem_error out of download_files. The pass still clears its transfers and joins its
// thread, and the same downloader succeeds on the next call.
TEST_F(RawFileDownloaderFaultTest, ErrorInsideAPassReleasesTransfersAndHeartbeat) {
    const std::string bytes = raw_bytes(4000, 13);
    // The local file vanishes while it is being written, so its size cannot be read afterwards.
    stub.set_handler([&](const test::StubRequest &request) {
        fs::remove(downloads / "vanish.raw");
        return file_answer(request, bytes);
    });
    const ODAFileSet files{stub_file("vanish.raw", bytes)};
    auto downloader = make_downloader();

    EXPECT_THROW(downloader->download_files(files), fs::filesystem_error);

    {
        std::lock_guard lock(downloader->list_mutex());
        EXPECT_TRUE(downloader->transfers().empty());
    }
    EXPECT_TRUE(log.contains("Clearing 1 active downloads"));
    EXPECT_TRUE(log.contains("download thread joined."));
    // A handler that leaves the file alone, so the second call can finish.
    stub.set_handler([&](const test::StubRequest &request) { return file_answer(request, bytes); });
    EXPECT_EQ(downloader->download_files(files), 1) << "the same downloader works again";
}

} // namespace
} // namespace zelvane
