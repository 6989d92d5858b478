// The HTTP backend against nginx serving a real collection folder (plain and over TLS with a test authority) and
// against a small server that misbehaves: listings, checks, index loads and tile ranges equal to the files' bytes.
#include "zelvane/client/backends/http_backend_client.h"

#include "backend_fixtures.h"

#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/listing_errors.h"
#include "zelvane/client/backends/rejected_names.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/little_endian.h"
#include "zelvane/common/collection/metadatum_record.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include "file_server_stub.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/peak_memory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::published_collection;
using ::testing::HasSubstr;

// The expected bytes of a tile, read straight from the served file. The result is empty when the
// range runs past the end, for example start 8 and size 4 in a 10-byte file.
std::vector<uint8_t> file_range(const fs::path &path, uint64_t start, uint64_t size) {
    const std::string text = test::file_text(path);
    if (start + size > text.size())
        return {};
    return std::vector<uint8_t>(text.begin() + static_cast<long>(start),
                                text.begin() + static_cast<long>(start + size));
}

// A backend with a 5 s time-out by default, and the largest tile-read budget unless a test passes
// a smaller one; the authenticator is named after the config entry.
std::shared_ptr<HttpBackendClient>
make_http_backend(const std::string &url_host, int port, bool tls, const std::string &ca, bool check_hash,
                  int timeout_ms = 5000, uint64_t tile_read_bytes = HttpBackendClient::MAX_TILE_READ_BYTES) {
    test::ensure_backend_loggers();
    HttpBackendConfig entry(tls, url_host, port, ca, check_hash, timeout_ms);
    return std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(entry.name), entry, tile_read_bytes);
}

// The range names the first and the last byte, where last is start + size - 1. So 1000 and 500
// give 1000-1499, and a one-byte read at 0 gives 0-0. The last case checks that offsets just below
// 2^31 are written in full.
TEST(HttpRangeText, NamesFirstAndLastByteBothIncluded) {
    const struct {
        uint64_t start, size;
        const char *text;
    } cases[] = {
        {100, 100, "100-199"}, {0, 1, "0-0"}, {1000, 500, "1000-1499"}, {2147483000, 646, "2147483000-2147483645"}};
    for (const auto &c : cases)
        EXPECT_EQ(http_range_text(c.start, c.size), c.text) << c.start << "+" << c.size;
}

// nginx serving a copy of the collection's folder; with `tls` over https with a certificate of a test authority.
class HttpBackendNginxTest : public ::testing::TestWithParam<bool> {
protected:
    // The served folder is a copy of the collection. With TLS, a test authority signs the server's
    // certificate. The collection's central hash is set so that listings with hash checks pass.
    void SetUp() override {
        test::ensure_backend_loggers();
        served = test::publish_copy(published_collection(true), dir.path());
        if (GetParam()) {
            certificates = test::TestCertificates::make(certs.path());
            server.emplace(served, certificates.server);
        } else {
            server.emplace(served);
        }
        central.stub->set(published_collection(true).basename, published_collection(true).zlc_hash);
    }

    // Only the TLS run trusts the test authority's certificate.
    std::shared_ptr<HttpBackendClient> backend(bool check_hash = true) {
        return make_http_backend("127.0.0.1", server->port(), GetParam(),
                                 GetParam() ? certificates.ca_certificate.string() : "", check_hash);
    }

    test::TempDir dir;
    test::TempDir certs;
    test::TestCertificates certificates;
    fs::path served;
    std::optional<test::NginxServer> server;
    test::ScopedCentralHashes central;
};

TEST_P(HttpBackendNginxTest, TilesOverHttpEqualTheFilesBytesAndPassTheirDigests) {
    const auto &made = published_collection(true);
    auto http = backend();
    // The ssl mode follows the run: verified for TLS with a given authority, none for plain.
    EXPECT_EQ(http->get_ssl_mode(), GetParam() ? SSL_VERIFIED : SSL_NONE);
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), DONE) << http->get_query_error();
    EXPECT_TRUE(http->is_enabled());
    ASSERT_EQ(http->get_collections().count(made.basename), 1u) << http->get_query_error();
    // The listing asked the central hashes with the collection's uuid.
    EXPECT_EQ(central.stub->last_uuid, made.uuid);

    // load_and_take waits for DONE, joins the load worker and takes the request back; its error
    // text must be empty.
    auto request = test::load_and_take(*http, made.basename, DONE);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->error_text(), "");
    const auto zls = http->get_zls_metadata(made.basename);
    const auto iq = http->get_iq_metadata(made.basename);
    ASSERT_FALSE(zls->empty());
    ASSERT_FALSE(iq->empty());
    // Every spectrogram tile must equal its range of the served file, and its blake3 digest must
    // match the one in its index record.
    for (const auto &record : *zls) {
        std::vector<uint8_t> bytes;
        http->get_zls(made.basename, record, bytes);
        const auto path = served / fmt::format("{}-{}.zls", made.basename, record->file);
        ASSERT_EQ(bytes, file_range(path, record->startByte, record->sizeBytes)) << record->key_text();
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(bytes.data(), bytes.size(), digest);
        EXPECT_FALSE(digest_differs(digest, record->digest.data()));
    }
    for (const auto &record : *iq) {
        std::vector<uint8_t> bytes;
        http->get_iq(made.basename, record, bytes);
        const auto path = served / fmt::format("{}-{}.iqs", made.basename, record->file);
        ASSERT_EQ(bytes, file_range(path, record->startByte, record->sizeBytes)) << record->key_text();
    }
    // Each tile was one ranged request for exactly its bytes.
    const auto first = *zls->begin();
    bool seen = false;
    for (const auto &line : server->requests()) {
        if (line.range == "bytes=" + http_range_text(first->startByte, first->sizeBytes)) {
            seen = true;
            EXPECT_EQ(line.status, 206);
            EXPECT_EQ(static_cast<uint64_t>(line.body_bytes), first->sizeBytes);
        }
    }
    EXPECT_TRUE(seen);
}

// Removing the .zlc from the served folder makes the next listing drop the collection rather than
// keep the earlier entry.
TEST_P(HttpBackendNginxTest, ACollectionRemovedFromTheServerLeavesTheList) {
    const auto &made = published_collection(true);
    auto http = backend();
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), DONE);
    ASSERT_EQ(http->get_collections().size(), 1u);
    fs::remove(served / (made.basename + ".zlc"));
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), DONE);
    EXPECT_TRUE(http->get_collections().empty());
}

// After forget_collection, a read clears the buffer; the buffer starts with three bytes so that
// the clearing shows.
TEST_P(HttpBackendNginxTest, AfterForgetATileReadIsAnEmptyAnswer) {
    const auto &made = published_collection(true);
    auto http = backend();
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), DONE);
    test::load_and_take(*http, made.basename, DONE);
    const auto record = *http->get_zls_metadata(made.basename)->begin();
    http->forget_collection(made.basename);
    std::vector<uint8_t> bytes{1, 2, 3};
    http->get_zls(made.basename, record, bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_P(HttpBackendNginxTest, EachTransferLogsTheSecurityOfItsConnectionAtDebug) {
    auto http = backend();
    test::LogCapture log({"Http_" + http->get_name()});
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), DONE) << http->get_query_error();
    // Plain runs log that verification is disabled and TLS runs that it is enabled; the line comes
    // at debug only, never at trace.
    const char *line = GetParam() ? "Enabling SSL host verification" : "Disabling SSL host verification";
    // The listing, the collection's uuid and its description.
    EXPECT_EQ(log.count("debug", line), 3) << log.text();
    EXPECT_EQ(log.count("trace", "SSL host verification"), 0) << log.text();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpBackendNginxTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? std::string("Tls") : std::string("Plain"); });

// With only the system's authorities, the handshake fails before any request reaches the server's
// log, so the listing fails and the backend is disabled.
TEST(HttpBackendTls, AServerWhoseAuthorityIsNotTrustedIsNeverRead) {
    test::ensure_backend_loggers();
    test::TempDir dir;
    test::TempDir certs;
    const auto served = test::publish_copy(published_collection(false), dir.path());
    const auto certificates = test::TestCertificates::make(certs.path());
    test::NginxServer server(served, certificates.server);
    test::ScopedCentralHashes central;
    // The system's authorities only: the test authority is unknown, so the listing fails.
    auto http = make_http_backend("127.0.0.1", server.port(), true, "", true);
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), FAILED);
    EXPECT_THAT(http->get_query_error(), HasSubstr("HTTP request failed when getting list of collections:\n"));
    EXPECT_FALSE(http->is_enabled());
    EXPECT_TRUE(server.requests().empty());
}

// A small server over the collection's own source folder, with the central hash set so that
// listings with checks pass; each test changes single answers.
class HttpBackendFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_backend_loggers();
        central.stub->set(made().basename, made().zlc_hash);
    }
    static const test::PublishedCollection &made() { return published_collection(false); }
    // Builds a plain backend against the stub and waits for its listing to end DONE.
    std::shared_ptr<HttpBackendClient> listed(bool check_hash = true, int timeout_ms = 5000) {
        auto http = make_http_backend("127.0.0.1", server.port(), false, "", check_hash, timeout_ms);
        http->query_zlcs();
        EXPECT_EQ(test::wait_for_query(*http), DONE) << http->get_query_error();
        return http;
    }
    // Answers the request for `suffix` below the collection's basename with `response`.
    void answer_with(const std::string &suffix, test::StubResponse response) {
        // The override matches one exact path. Each call replaces the previous override, so only
        // one answer is changed at a time.
        const std::string path = "/" + made().basename + suffix;
        server.set_override([path, response](const test::StubRequest &request) -> std::optional<test::StubResponse> {
            if (request.path == path)
                return response;
            return std::nullopt;
        });
    }

    test::ScopedCentralHashes central;
    test::FileServerStub server{made().source};
};

TEST_F(HttpBackendFaultTest, BadTileAnswersAreErrorsNeverTileData) {
    // A 400 ms time-out lets the stalled and silent cases end well inside the 3 s that each case
    // is allowed.
    auto http = listed(true, 400);
    test::load_and_take(*http, made().basename, DONE);
    const auto record = *http->get_zls_metadata(made().basename)->begin();
    const std::string file = fmt::format("-{}.zls", record->file);
    const std::string whole = test::file_text(made().source / (made().basename + file));
    const std::string tile = whole.substr(record->startByte, record->sizeBytes);
    const struct {
        const char *what;
        test::StubResponse response;
    } cases[] = {
        {"not found", {404, {}, "<html>404</html>"}},
        {"server error", {500, {}, tile}},
        {"range not satisfiable", {416, {}, ""}},
        {"range ignored: the whole file", {200, {}, whole}},
        {"right status, short body", {206, {}, tile.substr(0, tile.size() / 2)}},
        {"right status, long body", {206, {}, tile + "xx"}},
        {"truncated transfer", {206, {{"Content-Length", std::to_string(tile.size())}}, tile.substr(0, 10)}},
        {"stalled after the head", {206, {}, tile, false, false, 0}},
        {"never answers", {206, {}, tile, true}},
    };
    // The buffer starts with one byte, so a read that leaves it untouched can be told apart from
    // one that emptied it.
    for (const auto &c : cases) {
        answer_with(file, c.response);
        const auto started = std::chrono::steady_clock::now();
        std::vector<uint8_t> bytes{9};
        http->get_zls(made().basename, record, bytes);
        EXPECT_TRUE(bytes.empty()) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.what;
    }
    // The same server, answering properly again, gives the tile.
    server.set_override({});
    std::vector<uint8_t> bytes;
    http->get_zls(made().basename, record, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), tile);
}

TEST_F(HttpBackendFaultTest, ACollectionFailingAListingCheckIsRejectedWithItsMessage) {
    const std::string b = made().basename;
    const std::string uuid = made().uuid;
    const struct {
        const char *what;
        std::string suffix;
        test::StubResponse response;
        const char *message;
    } cases[] = {
        {"uuid with a line end", ".uuid", {200, {}, uuid + "\n"}, "UUID response is not the correct size\n"},
        {"uuid in capitals",
         ".uuid",
         {200,
          {},
          [&] {
              std::string upper = uuid;
              for (auto &c : upper)
                  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return upper;
          }()},
         "UUID response is not a valid UUID\n"},
        {"uuid with more after it",
         ".uuid",
         {200, {}, uuid + "-0123456789"},
         "UUID response is not the correct size\n"},
        {"uuid answer without end",
         ".uuid",
         {200, {}, uuid, false, false, -1, 1ULL << 30},
         "UUID response is not the correct size\n"},
        {"uuid not found", ".uuid", {404, {}, "<html>not found here at all</html>"}, "HTTP status 404"},
        {"description changed",
         ".zlc",
         {200, {}, test::file_text(made().source / (b + ".zlc")) + "x"},
         "Hash mismatch for"},
        {"description is an error page", ".zlc", {500, {}, "oops"}, "HTTP status 500"},
    };
    // Each case lists with a fresh backend. The collection must be left out, its basename must be
    // the only invalid one, and the error must hold the case's message.
    for (const auto &c : cases) {
        answer_with(c.suffix, c.response);
        auto http = listed();
        EXPECT_TRUE(http->get_collections().empty()) << c.what;
        EXPECT_EQ(http->get_invalid_zlcs(), std::set<std::string>{b}) << c.what;
        EXPECT_THAT(http->get_query_error(), HasSubstr(c.message)) << c.what;
    }
}

TEST_F(HttpBackendFaultTest, MissingFilesInTheListingRejectTheCollection) {
    server.set_override([](const test::StubRequest &request) -> std::optional<test::StubResponse> {
        // The listing names the .zlc, the .zlm and a .zls, but no .uuid.
        if (request.path == "/")
            return test::StubResponse{200, {}, fmt::format("{0}.zlc {0}.zlm {0}-0.zls", made().basename)};
        return std::nullopt;
    });
    auto checked = listed(true);
    // With hash checks, the missing .uuid alone rejects the collection, with exactly this error.
    EXPECT_EQ(checked->get_query_error(), made().basename + " missing .uuid\n");
    EXPECT_TRUE(checked->get_collections().empty());
    // Without hash checks the collection is a candidate and its .uuid, served, lets it pass.
    auto unchecked = listed(false);
    EXPECT_EQ(unchecked->get_collections().count(made().basename), 1u) << unchecked->get_query_error();
}

TEST_F(HttpBackendFaultTest, NamesInTheListingNeverLeaveTheCollectionPattern) {
    // The extra names are a relative path upward, an absolute path with capitals in its hex and a
    // name of 33 hex digits; none of them may be taken as a collection.
    server.listing_extra = "<a href=\"../../etc/passwd.zlc\">x</a> /tmp/0123456789abcdef0123456789ABCDEF.zlc "
                           "0123456789abcdef0123456789abcdef0.zlc";
    auto http = listed();
    EXPECT_EQ(http->get_collections().size(), 1u);
    // Every request is either for the listing or starts with "/" and the real basename, so no
    // listed name reached a request path.
    for (const auto &request : server.requests()) {
        EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
        EXPECT_TRUE(request.path == "/" || request.path.rfind("/" + made().basename, 0) == 0) << request.path;
    }
}

TEST_F(HttpBackendFaultTest, WithoutThePublicBackendTheQueryFailsAndTheNextIsServed) {
    {
        // Removes the central hashes under their mutex; the scoped stub's destructor resets them
        // again at the end.
        std::lock_guard lock(zel_backend().mutex);
        zel_backend().hashes.reset();
    }
    auto http = make_http_backend("127.0.0.1", server.port(), false, "", true);
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), FAILED);
    const std::string error = http->get_query_error();
    EXPECT_THAT(error, ::testing::EndsWith("Zelvane Backend not available\n"));
    {
        std::lock_guard lock(zel_backend().mutex);
        // Reinstalling the same stub lets the next query on the same backend end DONE, so the
        // failure does not stick to the backend.
        zel_backend().hashes = central.stub;
    }
    http->query_zlcs();
    EXPECT_EQ(test::wait_for_query(*http), DONE);
    EXPECT_EQ(http->get_collections().size(), 1u);
}

TEST_F(HttpBackendFaultTest, AnUnreachableServerDisablesTheBackendUntilAListingArrives) {
    int port = 0;
    {
        // The port of a server that is destroyed at once, so the backend's connection finds no
        // server there.
        test::StubHttpServer gone([](const test::StubRequest &) { return test::StubResponse{}; });
        port = gone.port();
    }
    auto http = make_http_backend("127.0.0.1", port, false, "", true, 2000);
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), FAILED);
    EXPECT_THAT(http->get_query_error(),
                ::testing::StartsWith("HTTP request failed when getting list of collections:\n"));
    EXPECT_FALSE(http->is_enabled());
}

TEST_F(HttpBackendFaultTest, ADamagedIndexEndsTheLoadWithAnError) {
    const std::string zlm = test::file_text(made().source / (made().basename + ".zlm"));
    const struct {
        const char *what;
        test::StubResponse response;
    } cases[] = {{"index missing", {404, {}, "gone"}},
                 {"index changed", {200, {}, zlm.substr(0, zlm.size() - 88)}},
                 {"index empty", {200, {}, ""}}};
    for (const auto &c : cases) {
        auto http = listed(true);
        // Each case lists first with a fresh backend and sets the override only afterwards, so the
        // index answer reaches the load and not the listing.
        answer_with(".zlm", c.response);
        auto request = test::load_and_take(*http, made().basename, FAILED);
        ASSERT_TRUE(request) << c.what;
        EXPECT_FALSE(request->error_text().empty()) << c.what;
        server.set_override({});
    }
}

// A regular expression matcher recurses once per character of such a run and overflows the query thread's stack.
TEST_F(HttpBackendFaultTest, AListingWithLongRunsOfDigitsIsReadWhole) {
    // Runs of 30000 digits, one loose in the listing and one inside a .zls name of the collection,
    // must not stop the listing or reject the collection.
    server.listing_extra =
        std::string(30000, '7') + "\n<a href=\"" + made().basename + "-" + std::string(30000, '1') + ".zls\">x</a>\n";
    auto http = listed();
    EXPECT_EQ(http->get_collections().count(made().basename), 1u);
    EXPECT_TRUE(http->get_invalid_zlcs().empty());
}

// `count` index records with keys of their own after the collection's real ones.
std::string index_with_extra_records(const std::string &index, uint64_t count) {
    // Copies the real index and appends count records keyed 1000000, 1000001 and so on, each with
    // a default digest.
    std::string bytes = index;
    const TileDigest digest{};
    for (uint64_t i = 0; i < count; ++i) {
        const auto record = metadatum_record(1000000 + static_cast<int64_t>(i), -7, 0, 0, 0, 1, 0, digest);
        bytes.append(record.begin(), record.end());
    }
    return bytes;
}

TEST_F(HttpBackendFaultTest, AnIndexLargerThanItsDescriptionAllowsIsRefusedAsItArrives) {
    const std::string zlm = test::file_text(made().source / (made().basename + ".zlm"));
    // allowed is the number of records the description's bound admits, and real is the number the
    // index has; the first case needs room for at least one extra record.
    const uint64_t allowed = max_zlm_bytes(*made().metadata).value() / METADATUM_RECORD_SIZE;
    const uint64_t real = zlm.size() / METADATUM_RECORD_SIZE;
    ASSERT_GT(allowed, real);
    // 256 << 20 = 268435456 bytes, the quarter gigabyte named in the cases.
    const unsigned long long oversize = 256ULL << 20;
    const struct {
        const char *what;
        bool check_hash;
        test::StubResponse response;
        bool loads;
    } cases[] = {
        {"an index of the records allowed", false, {200, {}, index_with_extra_records(zlm, allowed - real)}, true},
        {"one record more", false, {200, {}, index_with_extra_records(zlm, allowed - real + 1)}, false},
        {"a quarter gigabyte, hash checks on", true, {200, {}, zlm, false, false, -1, oversize}, false},
        {"a quarter gigabyte, hash checks off", false, {200, {}, zlm, false, false, -1, oversize}, false},
        {"no declared length, no end", false, {200, {}, zlm, false, false, -1, oversize, true}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto http = listed(c.check_hash);
        answer_with(".zlm", c.response);
        std::shared_ptr<CollectionROI> request;
        // The load runs inside the peak-memory probe, so a backend that held the whole oversized
        // answer would show growth far above 64 MB.
        const double growth = test::peak_rss_growth_mb(
            [&] { request = test::load_and_take(*http, made().basename, c.loads ? DONE : FAILED); });
        ASSERT_TRUE(request);
        if (c.loads) {
            EXPECT_EQ(request->error_text(), "");
            // At exactly the bound the load succeeds, and the index holds allowed records.
            EXPECT_EQ(http->get_zls_metadata(made().basename)->size(), allowed);
        } else {
            EXPECT_THAT(request->error_text(), HasSubstr("larger than its description allows"));
            // Never more than the bound (tens of kilobytes here) is held, whatever the server sends.
            EXPECT_LT(growth, 64.0);
        }
        server.set_override({});
    }
}

TEST_F(HttpBackendFaultTest, ClosingTheBackendDoesNotWaitForASlowRequest) {
    // The two places where the server never answers: the listing itself, and the index fetched by
    // a load after a listing that succeeded.
    const struct {
        const char *what;
        std::string path; // the request the server never answers
        bool listed_first;
    } cases[] = {{"the listing", "/", false}, {"the index of a load", "/" + made().basename + ".zlm", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each case, held by pointer so that it can be destroyed to free a
        // request still waiting when the close was slow.
        auto slow = std::make_unique<test::FileServerStub>(made().source);
        const std::string path = c.path;
        slow->set_override([path](const test::StubRequest &request) -> std::optional<test::StubResponse> {
            if (request.path == path)
                return test::StubResponse{200, {}, "", true};
            return std::nullopt;
        });
        // Time-outs far beyond the wait below: only the stop can end the request in time.
        auto http = make_http_backend("127.0.0.1", slow->port(), false, "", true, 600000);
        if (c.listed_first) {
            http->query_zlcs();
            ASSERT_EQ(test::wait_for_query(*http), DONE) << http->get_query_error();
            ASSERT_TRUE(http->load_collection(
                std::make_shared<CollectionROI>(made().basename, zelvane_plugins::PortalBounds())));
        } else {
            http->query_zlcs();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto asked = [&] {
            for (const auto &request : slow->requests())
                if (request.path == path)
                    return true;
            return false;
        };
        // Waits until the server has received the hung request, so the close below meets a request
        // that is under way.
        while (!asked() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(asked());
        // The stop comes before the release. The release runs on another thread, so a hang shows
        // as the 60 s wait running out instead of blocking the test.
        http->request_stop();
        auto closing = std::async(std::launch::async, [&http] { http.reset(); });
        const bool prompt = closing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        slow.reset(); // releases a request still waiting, so that a failure here ends
        // Waits whatever happened, because the lambda holds http by reference.
        closing.wait();
        EXPECT_TRUE(prompt);
    }
}

// A tile read waiting for room in the tile-read budget gives up once its view closes, as a read under way does: with
// the budget held by a read that the server never answers and the backend's time-out ten minutes away, the waiting
// read ends at once, empty, without asking the server, while the backend and the held read go on.
TEST_F(HttpBackendFaultTest, AReadWaitingForRoomEndsWhenItsViewCloses) {
    server.set_override([](const test::StubRequest &request) -> std::optional<test::StubResponse> {
        if (request.path.find(".zls") != std::string::npos)
            return test::StubResponse{206, {}, "", true};
        return std::nullopt;
    });
    // A budget smaller than any tile: one read holds all of it.
    auto http = make_http_backend("127.0.0.1", server.port(), false, "", true, 600000, 1);
    http->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*http), DONE) << http->get_query_error();
    // The listing and the load ask for no .zls file, so the hang on tiles does not touch them.
    test::load_and_take(*http, made().basename, DONE);
    const auto index = http->get_zls_metadata(made().basename);
    // Two records are needed: one to hold the budget and one to wait for it.
    ASSERT_GE(index->size(), 2u);
    const auto held = *index->begin();
    const auto waiting = *std::next(index->begin());
    const auto tile_requests = [&] {
        const auto requests = server.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const test::StubRequest &r) { return r.path.find(".zls") != std::string::npos; });
    };

    // This read takes the whole budget and then hangs on the server, which leaves the next read
    // waiting for room.
    auto holder = std::async(std::launch::async, [&] {
        std::vector<uint8_t> bytes{9};
        http->get_zls(made().basename, held, bytes);
        return bytes;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the held read has reached the server, so the budget is taken before the waiting
    // read starts.
    while (tile_requests() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The view closes once its read has begun (its first log line), the budget still held.
    test::LogCapture log({"Http_" + http->get_name()});
    std::promise<void> begun;
    std::atomic<bool> told{false};
    const std::string begin_line = "[debug] get_zls: " + made().basename + " " + waiting->key_text();
    // The observer fulfils the promise when the waiting read logs its first line. exchange lets
    // set_value run only once, since a second call on the same promise throws.
    log.set_line_observer([&](const std::string &line) {
        if (line == begin_line && !told.exchange(true))
            begun.set_value();
    });
    std::atomic<bool> view_closing{false};
    auto read = std::async(std::launch::async, [&] {
        // The read runs under a CancelScope over view_closing, the flag that stands for its view
        // closing.
        const CancelScope closing(view_closing);
        std::vector<uint8_t> bytes{9};
        http->get_zls(made().basename, waiting, bytes);
        return bytes;
    });
    const bool read_begun = begun.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Set only after the read has begun, so what is cancelled is the wait for room, not a read
    // that never started.
    view_closing = true;
    const bool ended = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A zero-second wait: the held read must still be running.
    const bool still_held = holder.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    // Taken before request_stop below, so the checks see the state from before that cleanup.
    const auto asked = tile_requests();
    const bool backend_stopping = http->stop_is_requested();
    http->request_stop(); // ends the held read, and a wait that missed the close, so that a failure still finishes
    log.set_line_observer({});

    EXPECT_TRUE(read_begun);
    EXPECT_TRUE(ended) << "the read waited for room after its view closed";
    EXPECT_TRUE(read.get().empty());
    EXPECT_EQ(asked, 1) << "only the held read reached the server";
    EXPECT_TRUE(still_held);
    EXPECT_FALSE(backend_stopping);
    EXPECT_EQ(log.count("debug", "get_zls: cancelled while waiting for room"), 1) << log.text();
    EXPECT_TRUE(holder.get().empty());
}

// A web server is read-only: the refusal is a warning that says so, not a critical line.
TEST_F(HttpBackendFaultTest, SaveTagStoresNothing) {
    auto http = listed();
    test::LogCapture log({"Http_" + http->get_name()});
    EXPECT_FALSE(http->save_tag(test::make_tag("3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", made().basename)));
    EXPECT_EQ(1, log.count("warning", "HTTP backends are read-only: tags cannot be saved on them"));
    EXPECT_EQ(0, log.count("critical", ""));
    // Either the backend has no tags at all or the collection's object is empty; both show that
    // nothing was stored.
    EXPECT_TRUE(http->get_all_tags().empty() || http->get_tags(made().basename)->size() == 0u);
}

// Some servers answer a ranged request with 200 and a Content-Range: that is the tile when the range named is exactly
// the one asked for, and never otherwise.
TEST_F(HttpBackendFaultTest, A200AnswerIsTheTileOnlyWithTheExactContentRange) {
    auto http = listed();
    test::load_and_take(*http, made().basename, DONE);
    const auto record = *http->get_zls_metadata(made().basename)->begin();
    const std::string file = fmt::format("-{}.zls", record->file);
    const std::string whole = test::file_text(made().source / (made().basename + file));
    const std::string tile = whole.substr(record->startByte, record->sizeBytes);
    // The range text the tile read asks for; the accepted cases repeat it in Content-Range, with
    // the file's total or "*".
    const std::string range = http_range_text(record->startByte, record->sizeBytes);
    const std::string total = std::to_string(whole.size());
    // A header name in lower case is accepted too. A range of the same length shifted by one byte,
    // or the whole file, is refused.
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool taken;
    } cases[] = {
        {"the exact range", {{"Content-Range", "bytes " + range + "/" + total}}, tile, true},
        {"the exact range, header in lower case", {{"content-range", "bytes " + range + "/*"}}, tile, true},
        {"no Content-Range", {}, tile, false},
        {"another range of the same length",
         {{"Content-Range", "bytes " + http_range_text(record->startByte + 1, record->sizeBytes) + "/" + total}},
         whole.substr(record->startByte + 1, record->sizeBytes),
         false},
        {"the whole file",
         {{"Content-Range", "bytes 0-" + std::to_string(whole.size() - 1) + "/" + total}},
         whole,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case answers with 200 and differs only in its headers and body.
        answer_with(file, test::StubResponse{200, c.headers, c.body});
        std::vector<uint8_t> bytes{9};
        http->get_zls(made().basename, record, bytes);
        if (c.taken)
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), tile);
        else
            EXPECT_TRUE(bytes.empty());
    }
}

// An index record claiming more bytes than a tile of the collection can hold is refused before anything is asked of
// the server; the records beside it still read.
TEST_F(HttpBackendFaultTest, ATileRecordClaimingMoreThanATileCanHoldIsNeverRequested) {
    const std::string zlm = test::file_text(made().source / (made().basename + ".zlm"));
    ASSERT_GE(zlm.size(), 2 * METADATUM_RECORD_SIZE);
    // The bound derived from the collection's description; value() requires the description to
    // give one.
    const uint64_t bound = max_zls_tile_bytes(*made().metadata).value();
    // The first record claims one byte more than the bound (hash checks off: the index is not compared).
    std::string damaged = zlm;
    // Writes bound + 1 into the first record. The loop below finds that record by this sizeBytes,
    // so it is loaded even though no tile that large exists.
    store_le(reinterpret_cast<uint8_t *>(damaged.data()) + 40, bound + 1);
    answer_with(".zlm", test::StubResponse{200, {}, damaged});
    auto http = listed(false);
    test::load_and_take(*http, made().basename, DONE);
    // Only the index was damaged, so the override is cleared and the honest tile is served
    // normally.
    server.set_override({});
    std::shared_ptr<ZelMetadatum> claiming, honest;
    for (const auto &record : *http->get_zls_metadata(made().basename))
        (record->sizeBytes == bound + 1 ? claiming : honest) = record;
    ASSERT_TRUE(claiming);
    ASSERT_TRUE(honest);
    const std::string claimed_range = "bytes=" + http_range_text(claiming->startByte, claiming->sizeBytes);
    std::vector<uint8_t> bytes{9};
    http->get_zls(made().basename, claiming, bytes);
    EXPECT_TRUE(bytes.empty());
    // No request carried the claimed record's range, so the record was refused before anything was
    // asked.
    for (const auto &request : server.requests())
        EXPECT_NE(request.header("Range"), claimed_range);
    // The same buffer, emptied by the refused read, is filled by the honest record with exactly
    // its size.
    http->get_zls(made().basename, honest, bytes);
    EXPECT_EQ(bytes.size(), honest->sizeBytes);
}

// A listing naming thousands of broken collections keeps the first names and their count, and its error text stays a
// few lines long.
TEST_F(HttpBackendFaultTest, AListingOfManyBrokenCollectionsKeepsABoundedList) {
    constexpr int broken = 5000;
    // Names 1 to 5000 written as 32 hex digits, so i = 0 gives
    // 00000000000000000000000000000001.zlc; none is the real collection, so each is rejected.
    for (int i = 0; i < broken; ++i)
        server.listing_extra += fmt::format("<a href=\"{0:032x}.zlc\">x</a>\n", i + 1);
    auto http = listed();
    EXPECT_EQ(http->get_collections().count(made().basename), 1u);
    // All 5000 are counted, though only MAX_KEPT names are kept.
    EXPECT_EQ(http->get_invalid_zlc_count(), static_cast<size_t>(broken));
    EXPECT_EQ(http->get_invalid_zlcs().size(), RejectedNames::MAX_KEPT);
    const std::string error = http->get_query_error();
    // The error has MAX_LINES lines plus one "... and N more" line for the rest, where N is 5000 -
    // MAX_LINES.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), static_cast<long>(ListingErrors::MAX_LINES) + 1) << error;
    EXPECT_THAT(error, HasSubstr(fmt::format("... and {} more\n", broken - ListingErrors::MAX_LINES)));
}

// The IQ index is bounded by its description as the spectrogram index is.
TEST(HttpBackendIq, AnIqIndexLargerThanItsDescriptionAllowsIsRefused) {
    test::ensure_backend_loggers();
    const auto &made = published_collection(true);
    test::ScopedCentralHashes central;
    central.stub->set(made.basename, made.zlc_hash);
    test::FileServerStub server{made.source};
    const std::string iqm = test::file_text(made.source / (made.basename + ".iqm"));
    // Only the .iqm answer is replaced, with the real IQ index and the same 256 << 20 value as in
    // the spectrogram index test.
    server.set_override([&](const test::StubRequest &request) -> std::optional<test::StubResponse> {
        if (request.path == "/" + made.basename + ".iqm")
            return test::StubResponse{200, {}, iqm, false, false, -1, 256ULL << 20};
        return std::nullopt;
    });
    // Both hash modes must refuse the index, so the bound holds whether or not the index is
    // compared.
    for (const bool check_hash : {true, false}) {
        SCOPED_TRACE(check_hash ? "hash checks on" : "hash checks off");
        auto http = make_http_backend("127.0.0.1", server.port(), false, "", check_hash);
        http->query_zlcs();
        ASSERT_EQ(test::wait_for_query(*http), DONE) << http->get_query_error();
        std::shared_ptr<CollectionROI> request;
        const double growth =
            test::peak_rss_growth_mb([&] { request = test::load_and_take(*http, made.basename, FAILED); });
        ASSERT_TRUE(request);
        EXPECT_THAT(request->error_text(), HasSubstr(".iqm file of this collection is larger than its description"));
        EXPECT_LT(growth, 64.0);
    }
}

} // namespace
} // namespace zelvane
