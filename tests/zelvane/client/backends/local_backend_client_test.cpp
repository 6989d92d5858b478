// The local backend over real Engine collections: listing with its checks, loading, tile reads with digest checks,
// damaged files refused with their messages, and tag files.
#include "zelvane/client/backends/local_backend_client.h"

#include "backend_fixtures.h"

#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/hashing.h"
#include "zelvane/common/zlc_metadata.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/zls_tile_generated.h"

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::published_collection;

class LocalBackendTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_backend_loggers(); }

    // Copies the collection into this test's data directory; returns its public folder.
    fs::path publish(bool iq) { return test::publish_copy(published_collection(iq), dir.path()); }

    // Lists the public folder; the backend's lines go to `log` when given.
    std::shared_ptr<LocalBackendClient> listed_backend(bool check_hash,
                                                       std::unique_ptr<test::LogCapture> *log = nullptr) {
        auto backend = test::make_local_backend(dir.path(), check_hash);
        if (log != nullptr)
            *log = std::make_unique<test::LogCapture>(std::vector<std::string>{"Local_disk"});
        backend->query_zlcs();
        EXPECT_EQ(test::wait_for_query(*backend), DONE) << backend->get_query_error();
        return backend;
    }

    // Loads the collection; returns the request as it came back.
    std::shared_ptr<CollectionROI> load(BaseBackendClient &backend, const std::string &id, int expected_state) {
        auto request = std::make_shared<CollectionROI>(id, zelvane_plugins::PortalBounds());
        EXPECT_TRUE(backend.load_collection(request));
        EXPECT_EQ(test::wait_for_load(backend), expected_state);
        backend.join_load_worker();
        std::shared_ptr<CollectionROI> queued;
        EXPECT_TRUE(backend.peek_loaded_collection(queued));
        EXPECT_EQ(queued, request);
        backend.pop_loaded_collection();
        return queued;
    }

    std::string path_of(const std::string &basename, const std::string &suffix) const {
        return (dir.path() / "public" / (basename + suffix)).string();
    }

    test::TempDir dir;
};

TEST_F(LocalBackendTest, ListsLoadsAndReadsEveryTileOfARealCollection) {
    const auto &made = published_collection(true);
    publish(true);
    test::ScopedCentralHashes central;
    central.stub->set(made.basename, made.zlc_hash);
    auto backend = listed_backend(true);

    const auto collections = backend->get_collections();
    ASSERT_EQ(collections.size(), 1u);
    EXPECT_EQ(collections.begin()->first, made.basename);
    EXPECT_EQ(collections.begin()->second->uuid, made.uuid);
    EXPECT_TRUE(backend->get_invalid_zlcs().empty());
    EXPECT_EQ(central.stub->last_uuid, made.uuid);
    EXPECT_TRUE(backend->iq_enabled(made.basename));

    auto request = load(*backend, made.basename, DONE);
    EXPECT_EQ(request->error_text(), "");
    EXPECT_EQ(backend->get_loaded_collection(made.basename)->basename(), made.basename);

    const auto zls = backend->get_zls_metadata(made.basename);
    ASSERT_GT(zls->size(), 64u); // 8 x 8 level-0 tiles and the pyramid above them
    int64_t max_tz = 0;
    for (const auto &record : *zls) {
        std::vector<uint8_t> bytes;
        backend->get_zls(made.basename, record, bytes);
        ASSERT_EQ(bytes.size(), record->sizeBytes) << record->to_string();
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(bytes.data(), bytes.size(), digest);
        EXPECT_EQ(digest_differs(digest, record->digest.data()), 0);
        const auto *tile = GetZLSTile(bytes.data());
        EXPECT_EQ(tile->ti(), record->ti);
        EXPECT_EQ(tile->tz(), record->tz);
        ASSERT_NE(tile->max_image(), nullptr);
        max_tz = std::max(max_tz, record->tz);
    }
    EXPECT_GE(max_tz, 1);

    const auto iq = backend->get_iq_metadata(made.basename);
    ASSERT_FALSE(iq->empty());
    for (const auto &record : *iq) {
        std::vector<uint8_t> bytes;
        backend->get_iq(made.basename, record, bytes);
        ASSERT_EQ(bytes.size(), record->sizeBytes) << record->to_string();
        EXPECT_EQ(GetIQSTile(bytes.data())->ci(), record->ci);
    }
}

TEST_F(LocalBackendTest, EmptyPublicFolderListsNothing) {
    fs::create_directories(dir / "public");
    std::unique_ptr<test::LogCapture> log;
    auto backend = listed_backend(true, &log);
    EXPECT_TRUE(backend->get_collections().empty());
    EXPECT_TRUE(log->contains("Found 0 valid and 0 invalid collections in"));
}

TEST_F(LocalBackendTest, MissingPublicFolderFailsTheQuery) {
    auto backend = test::make_local_backend(dir.path(), false);
    backend->query_zlcs();
    EXPECT_EQ(test::wait_for_query(*backend), FAILED);
    EXPECT_EQ(backend->get_query_error(), "Root directory " + (dir / "public").string() + " does not exist");
    int changes = 0;
    backend->get_query_state(&changes);
    EXPECT_EQ(changes, 1);
    backend->get_query_state(&changes);
    EXPECT_EQ(changes, 0);
}

TEST_F(LocalBackendTest, HashChecksWithoutPublicBackendFailTheQuery) {
    publish(false);
    auto backend = test::make_local_backend(dir.path(), true);
    backend->query_zlcs();
    EXPECT_EQ(test::wait_for_query(*backend), FAILED);
    EXPECT_EQ(backend->get_query_error(), "Zelvane Backend not available");

    // Without hash checks neither the public backend nor the ".uuid" file is needed.
    fs::remove(path_of(published_collection(false).basename, ".uuid"));
    auto unchecked = listed_backend(false);
    EXPECT_EQ(unchecked->get_collections().size(), 1u);
}

// One collection is damaged while a good one lies beside it: the damaged one is refused with its message, the good
// one is still listed.
TEST_F(LocalBackendTest, DamagedCollectionsAreRefusedWithTheirMessages) {
    const auto &good = published_collection(false);
    const auto &bad = published_collection(true);
    struct Case {
        const char *what;
        bool check_hash;
        std::function<void(const std::string &base)> damage; // base: public/<basename of the damaged collection>
        std::string message;
        bool listed_invalid;
    };
    const std::string id = bad.basename;
    const Case cases[] = {
        {"missing index", false, [](const std::string &base) { fs::remove(base + ".zlm"); },
         "Matching .zlm file not found for " + id + ". Skipping", true},
        {"no data file", false,
         [](const std::string &base) {
             for (int n = 0; fs::exists(base + "-" + std::to_string(n) + ".zls"); ++n)
                 fs::remove(base + "-" + std::to_string(n) + ".zls");
         },
         "Matching .zls file not found for " + id + ". Skipping.", true},
        {"corrupt description", false,
         [](const std::string &base) {
             std::string bytes = test::read_file_bytes(base + ".zlc");
             for (size_t i = 0; i < 24 && i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>(0xff);
             test::write_file_bytes(base + ".zlc", bytes);
         },
         "Failed to load collection " + id + ". Skipping it", true},
        {"description changed after publishing", true,
         [](const std::string &base) {
             std::string bytes = test::read_file_bytes(base + ".zlc");
             bytes.push_back('\0');
             test::write_file_bytes(base + ".zlc", bytes);
         },
         "Hash mismatch for " + bad.uuid + ".zlc. Skipping it.", true},
        {"index changed", true,
         [](const std::string &base) {
             std::string bytes = test::read_file_bytes(base + ".zlm");
             bytes[10] = static_cast<char>(bytes[10] ^ 1);
             test::write_file_bytes(base + ".zlm", bytes);
         },
         "hash mismatch for " + id + ".zlm. Skipping it.", true},
        {"missing uuid file", true, [](const std::string &base) { fs::remove(base + ".uuid"); },
         "UUID file " + (dir / "public" / (id + ".uuid")).string() + " does not exist. Skipping it", true},
        {"malformed uuid", true, [](const std::string &base) { test::write_file_bytes(base + ".uuid", "../../x\n"); },
         "Failed to read UUID from", true},
        {"description under another collection's name", false,
         [](const std::string &base) {
             const std::string other = fs::path(base).parent_path() / "ffffffffffffffffffffffffffffffff.zlc";
             fs::rename(base + ".zlc", other);
         },
         "Filename doesn't match id. Skipping it. ffffffffffffffffffffffffffffffff vs " + id, false},
        {"file name that is no basename", false,
         [](const std::string &base) { fs::rename(base + ".zlc", fs::path(base).parent_path() / "notes.zlc"); },
         "its name is not a collection basename", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "public");
        publish(false);
        publish(true);
        test::ScopedCentralHashes central;
        central.stub->set(good.basename, good.zlc_hash);
        central.stub->set(bad.basename, bad.zlc_hash);
        c.damage(path_of(id, ""));
        std::unique_ptr<test::LogCapture> log;
        auto backend = listed_backend(c.check_hash, &log);
        const auto collections = backend->get_collections();
        EXPECT_EQ(collections.count(good.basename), 1u);
        EXPECT_EQ(collections.count(bad.basename), 0u);
        EXPECT_EQ(collections.size(), 1u);
        EXPECT_EQ(log->count("warning", c.message), 1) << log->text();
        EXPECT_EQ(backend->get_invalid_zlcs(), c.listed_invalid ? std::set<std::string>{id} : std::set<std::string>{});
    }
}

TEST_F(LocalBackendTest, UnknownCentralHashRefusesTheCollection) {
    const auto &made = published_collection(false);
    publish(false);
    test::ScopedCentralHashes central;
    std::unique_ptr<test::LogCapture> log;
    auto backend = listed_backend(true, &log);
    EXPECT_TRUE(backend->get_collections().empty());
    EXPECT_TRUE(log->contains("Failed to query central hash for " + made.uuid + " " + made.basename + ". Skip"));
    EXPECT_EQ(backend->get_invalid_zlcs(), std::set<std::string>{made.basename});
}

} // namespace
} // namespace zelvane
