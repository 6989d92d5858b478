// The local backend over real Engine collections: listing with its checks, loading, tile reads with digest checks,
// damaged files refused with their messages, and tag files.
#include "zelvane/client/backends/local_backend_client.h"

#include "backend_fixtures.h"

#include "zelvane/client/backends/rejected_names.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/zls_tile_generated.h"

#include "support/named_pipe.h"
#include "support/peak_memory.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::published_collection;

constexpr uint64_t GIB = 1ULL << 30;
// What a refused oversize file may cost at most: far less than reading it would.
constexpr double MAX_GROWTH_MB = 64.0;

// How a test replaces one file of a collection.
enum class Swap {
    PIPE,        // a named pipe
    DEVICE_LINK, // a symbolic link to /dev/zero, which never ends
    RESIZE,      // the file cut short, or made longer (sparse, so it costs no disk)
};

// Replaces `path` as `swap` says; the pipe, when one is made, is kept in `pipe` so that a blocked reader can be let go.
void swap_file(const fs::path &path, Swap swap, uint64_t size, std::unique_ptr<test::NamedPipe> &pipe) {
    switch (swap) {
    case Swap::PIPE:
        pipe = std::make_unique<test::NamedPipe>(path);
        break;
    case Swap::DEVICE_LINK:
        fs::remove(path);
        fs::create_symlink("/dev/zero", path);
        break;
    case Swap::RESIZE:
        fs::resize_file(path, size);
        break;
    }
}

class LocalBackendTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_backend_loggers(); }

    // Copies the collection into this test's data directory; returns its public folder.
    fs::path publish(bool iq) { return test::publish_copy(published_collection(iq), dir.path()); }

    // A fresh public folder with a good collection (without IQ) and one to damage (with IQ), and the central hashes
    // of both for as long as the result lives.
    std::unique_ptr<test::ScopedCentralHashes> publish_good_and_bad() {
        fs::remove_all(dir / "public");
        auto central = std::make_unique<test::ScopedCentralHashes>();
        for (const bool iq : {false, true}) {
            publish(iq);
            central->stub->set(published_collection(iq).basename, published_collection(iq).zlc_hash);
        }
        return central;
    }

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

    // The collection without IQ listed and loaded without hash checks: its first spectrogram record and data file.
    struct LoadedTile {
        std::shared_ptr<LocalBackendClient> backend;
        std::shared_ptr<ZelMetadatum> record;
        std::string zls;
    };
    LoadedTile load_first_tile() {
        const auto &made = published_collection(false);
        publish(false);
        auto backend = listed_backend(false);
        load(*backend, made.basename, DONE);
        const auto record = *backend->get_zls_metadata(made.basename)->begin();
        return {backend, record, get_zls_path((dir / "public").string(), made.basename, record->file, false)};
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
    EXPECT_EQ(backend->get_query_error(), LocalBackendClient::NO_PUBLIC_BACKEND);
    EXPECT_EQ(backend->get_query_error().rfind("Zelvane Backend not available", 0), 0u);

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
        const auto central = publish_good_and_bad();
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

// A byte of one tile changed on disk: with digest checks the read fails with the digest message; without them the
// tile still goes through the record verifier, which catches damage to the record's structure.
TEST_F(LocalBackendTest, AlteredTileBytesAreCaught) {
    const auto &made = published_collection(false);
    struct Case {
        const char *what;
        bool check_hash;
        bool damage_structure; // the root offset (else a byte inside the PNG data near the end)
        bool expect_bytes;
        const char *message;
    };
    const Case cases[] = {
        {"digest on, image byte", true, false, false, "get_zls: hash mismatch for "},
        {"digest on, structure", true, true, false, "get_zls: hash mismatch for "},
        {"digest off, image byte", false, false, true, nullptr},
        {"digest off, structure", false, true, false, "is not a valid tile record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "public");
        publish(false);
        test::ScopedCentralHashes central;
        central.stub->set(made.basename, made.zlc_hash);
        auto backend = listed_backend(c.check_hash);
        load(*backend, made.basename, DONE);
        const auto records = backend->get_zls_metadata(made.basename);
        const auto record = *std::next(records->begin(), 5);
        const std::string zls = get_zls_path((dir / "public").string(), made.basename, record->file, false);
        std::string bytes = test::read_file_bytes(zls);
        const size_t at = c.damage_structure ? record->startByte + 1 : record->stopByte - 30;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        test::write_file_bytes(zls, bytes);

        test::LogCapture log({"Local_disk"});
        std::vector<uint8_t> out{1, 2, 3};
        backend->get_zls(made.basename, record, out);
        EXPECT_EQ(out.empty(), !c.expect_bytes);
        if (c.message != nullptr) {
            EXPECT_EQ(log.count("error", c.message), 1) << log.text();
        }
        if (c.check_hash) {
            EXPECT_TRUE(log.contains("get_zls: hash mismatch for " + made.basename));
        }
        // The neighbouring tile is untouched.
        backend->get_zls(made.basename, *std::next(records->begin(), 6), out);
        EXPECT_FALSE(out.empty());
    }
}

TEST_F(LocalBackendTest, MissingDataFileGivesEmptyTile) {
    const auto &made = published_collection(false);
    const auto [backend, record, zls] = load_first_tile();
    fs::remove(zls);
    test::LogCapture log({"Local_disk"});
    std::vector<uint8_t> out{1};
    backend->get_zls(made.basename, record, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("error", "get_zls: " + zls + " does not exist"), 1);

    // A collection that is not loaded (forgotten while a view still asks) gives nothing, never an exception.
    backend->forget_collection(made.basename);
    out = {1};
    backend->get_zls(made.basename, record, out);
    EXPECT_TRUE(out.empty());
}

// Load failures: the state 3, the request queued with its text, and the collection free to be loaded again once the
// files are mended, without forget_collection.
TEST_F(LocalBackendTest, FailedLoadsAreReportedAndNeverStuck) {
    const auto &made = published_collection(true);
    struct Case {
        const char *what;
        bool check_hash;
        const char *suffix; // file to damage
        bool truncate;      // else one byte flipped
        std::string text;
    };
    const Case cases[] = {
        {"zlm changed", true, ".zlm", false,
         "hash mismatch for .zlm file. This could be due to a corrupted file or a bug in the code. Please report this "
         "error to the developers."},
        {"iqm changed", true, ".iqm", false,
         "hash mismatch for .iqm file. This could be due to a corrupt file or a bug in the code. Please report this "
         "error to the developers."},
        {"data file truncated", false, "-0.zls", true,
         "A data file of this collection is missing or shorter than its index says. This could be due to an "
         "interrupted copy or a corrupt file."},
        {"iq data file truncated", true, "-0.iqs", true,
         "A data file of this collection is missing or shorter than its index says. This could be due to an "
         "interrupted copy or a corrupt file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "public");
        publish(true);
        test::ScopedCentralHashes central;
        central.stub->set(made.basename, made.zlc_hash);
        auto backend = listed_backend(c.check_hash);
        const std::string path = path_of(made.basename, c.suffix);
        const std::string original = test::read_file_bytes(path);
        std::string damaged = original;
        if (c.truncate)
            damaged.resize(damaged.size() - 100);
        else
            damaged[20] = static_cast<char>(damaged[20] ^ 1);
        test::write_file_bytes(path, damaged);

        auto request = load(*backend, made.basename, FAILED);
        EXPECT_EQ(request->error_text(), c.text);
        EXPECT_THROW(backend->get_zls_metadata(made.basename), std::out_of_range);

        test::write_file_bytes(path, original);
        request = load(*backend, made.basename, DONE);
        EXPECT_EQ(request->error_text(), "");
        EXPECT_FALSE(backend->get_zls_metadata(made.basename)->empty());
    }
}

TEST_F(LocalBackendTest, LoadRefusals) {
    const auto &made = published_collection(false);
    publish(false);
    auto backend = listed_backend(false);
    test::LogCapture log({"Local_disk"});
    auto other = std::make_shared<CollectionROI>("0123456789abcdef0123456789abcdef", zelvane_plugins::PortalBounds());
    EXPECT_FALSE(backend->load_collection(other));
    EXPECT_EQ(backend->get_load_state(), DONE);
    EXPECT_EQ(log.count("warning", "load_collection: unable to find zlc"), 1);

    load(*backend, made.basename, DONE);
    auto again = std::make_shared<CollectionROI>(made.basename, zelvane_plugins::PortalBounds());
    EXPECT_FALSE(backend->load_collection(again));
    EXPECT_EQ(log.count("warning", "load_collection: zlc already loaded"), 1);
    std::shared_ptr<CollectionROI> queued;
    EXPECT_FALSE(backend->peek_loaded_collection(queued));

    // Once the view closed, the same collection loads again.
    backend->forget_collection(made.basename);
    EXPECT_THROW(backend->get_loaded_collection(made.basename), std::out_of_range);
    load(*backend, made.basename, DONE);

    backend->forget_collection(made.basename);
    backend->request_stop();
    EXPECT_FALSE(backend->load_collection(again));
    EXPECT_EQ(backend->get_load_state(), DONE);
    backend->query_zlcs();
    EXPECT_EQ(backend->get_query_state(), DONE);
}

// Closing a view frees both of its indexes: an hour of a many-channel recording holds hundreds of MB of IQ records.
TEST_F(LocalBackendTest, ForgettingACollectionFreesItsSpectrogramAndIqIndexes) {
    const auto &made = published_collection(true);
    publish(true);
    auto backend = listed_backend(false);
    load(*backend, made.basename, DONE);
    std::weak_ptr<const ZelMetadatumSet> zls = backend->get_zls_metadata(made.basename);
    std::weak_ptr<const IQMetadatumSet> iq = backend->get_iq_metadata(made.basename);
    ASSERT_FALSE(iq.expired());
    ASSERT_FALSE(iq.lock()->empty());

    backend->forget_collection(made.basename);
    EXPECT_TRUE(zls.expired());
    EXPECT_TRUE(iq.expired());
    EXPECT_THROW(backend->get_iq_metadata(made.basename), std::out_of_range);

    // Loaded again, it has its IQ index again.
    load(*backend, made.basename, DONE);
    EXPECT_FALSE(backend->get_iq_metadata(made.basename)->empty());
}

TEST_F(LocalBackendTest, TagsAreSavedBesideTheCollectionAndCheckedOnListing) {
    const auto &made = published_collection(false);
    const auto &other = published_collection(true);
    publish(false);
    publish(true);
    auto backend = listed_backend(false);
    auto view_tags = backend->get_tags(made.basename);
    EXPECT_EQ(view_tags->size(), 0u);

    auto tag = test::make_tag("11111111-2222-3333-4444-555555555555", made.basename);
    EXPECT_TRUE(backend->save_tag(tag));
    const fs::path tag_file = dir / "public" / made.basename / (tag->uuid + ".zlt");
    EXPECT_TRUE(fs::exists(tag_file));
    EXPECT_EQ(view_tags->snapshot().count(tag->uuid), 1u); // the object a view holds sees the new tag
    EXPECT_EQ(backend->get_all_tags().at(made.basename).size(), 1u);

    // A tag of another collection in this folder, an unreadable one and a tag being written meanwhile.
    auto stray = test::make_tag("66666666-7777-8888-9999-000000000000", other.basename);
    const auto stray_bytes = stray->tag_to_flatbuffer();
    const fs::path stray_file = dir / "public" / made.basename / (stray->uuid + ".zlt");
    test::write_file_bytes(stray_file, std::string(stray_bytes.begin(), stray_bytes.end()));
    const fs::path broken_file = dir / "public" / made.basename / "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.zlt";
    test::write_file_bytes(broken_file, "not a tag");
    const fs::path pending_file = dir / "public" / made.basename / "aaaaaaaa-bbbb-cccc-dddd-ffffffffffff.zlt.tmp";
    test::write_file_bytes(pending_file, "half");

    test::LogCapture log({"Local_disk"});
    backend->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*backend), DONE);
    EXPECT_TRUE(fs::exists(tag_file));
    EXPECT_FALSE(fs::exists(stray_file));
    EXPECT_FALSE(fs::exists(broken_file));
    EXPECT_TRUE(fs::exists(pending_file));
    EXPECT_EQ(log.count("error", "Tag collect_id doesn't match basename. Deleted it. " + other.basename), 1);
    EXPECT_EQ(log.count("error", "Failed to load tag " + broken_file.string() + ". Deleted it."), 1);
    EXPECT_EQ(log.count("warning", "Tag directory " + (dir / "public" / other.basename).string() + " does not exist"),
              1);
    const auto tags = view_tags->snapshot();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags.begin()->second->description, "a tone");

    // A new backend over the same folder reads the saved tag back.
    auto fresh = listed_backend(false);
    EXPECT_EQ(fresh->get_tags(made.basename)->size(), 1u);
}

TEST_F(LocalBackendTest, TagsNamingAnotherFolderAreRefused) {
    publish(false);
    auto backend = listed_backend(false);
    test::LogCapture log({"Local_disk"});
    for (const std::string collect_id : {"../escape", "0123456789ABCDEF0123456789ABCDEF", ""}) {
        EXPECT_FALSE(backend->save_tag(test::make_tag("11111111-2222-3333-4444-555555555555", collect_id)));
        EXPECT_EQ(backend->get_tags(collect_id)->size(), 0u) << collect_id;
    }
    EXPECT_EQ(log.count("error", "Failed to open"), 3);
    EXPECT_FALSE(fs::exists(dir / "escape"));
}

// Tags saved while listings run: no listing ever deletes or misses a tag whose save has finished.
TEST_F(LocalBackendTest, SavingTagsDuringListingsLosesNothing) {
    const auto &made = published_collection(false);
    publish(false);
    auto backend = listed_backend(false);
    constexpr int TAGS = 40;
    std::thread saver([&] {
        for (int i = 0; i < TAGS; ++i)
            backend->save_tag(test::make_tag(fmt::format("11111111-2222-3333-4444-{:012d}", i), made.basename));
    });
    for (int i = 0; i < 20; ++i) {
        backend->query_zlcs();
        test::wait_for_query(*backend);
    }
    saver.join();
    backend->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*backend), DONE);
    EXPECT_EQ(backend->get_tags(made.basename)->size(), static_cast<size_t>(TAGS));
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir / "public" / made.basename))
        files += entry.path().extension() == ".zlt";
    EXPECT_EQ(files, static_cast<size_t>(TAGS));
}

// Assembler threads read tiles while the GUI thread lists, loads and forgets: every read gives either the whole
// checked tile or nothing.
TEST_F(LocalBackendTest, TileReadsRunBesideListingAndLoading) {
    const auto &made = published_collection(false);
    publish(false);
    test::ScopedCentralHashes central;
    central.stub->set(made.basename, made.zlc_hash);
    auto backend = listed_backend(true);
    load(*backend, made.basename, DONE);
    const auto records = backend->get_zls_metadata(made.basename);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            std::vector<uint8_t> out;
            while (!stop.load()) {
                for (const auto &record : *records) {
                    backend->get_zls(made.basename, record, out);
                    if (!out.empty() && out.size() != record->sizeBytes)
                        ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        backend->query_zlcs();
        test::wait_for_query(*backend);
        EXPECT_EQ(backend->get_collections().size(), 1u);
        backend->forget_collection(made.basename);
        load(*backend, made.basename, DONE);
    }
    stop.store(true);
    for (auto &reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A public backend that throws instead of answering ends the query as failed; nothing escapes the worker.
TEST_F(LocalBackendTest, ThrowingCentralHashSourceFailsTheQuery) {
    publish(false);
    class Throwing : public CentralHashSource {
    public:
        std::string get_plain_zlc_hash(const std::string &, const std::string &) override {
            throw std::runtime_error("network down");
        }
    };
    {
        std::lock_guard lock(zel_backend().mutex);
        zel_backend().hashes = std::make_shared<Throwing>();
    }
    auto backend = test::make_local_backend(dir.path(), true);
    backend->query_zlcs();
    EXPECT_EQ(test::wait_for_query(*backend), FAILED);
    EXPECT_EQ(backend->get_query_error(), "Listing " + (dir / "public").string() + " failed: network down");
    std::lock_guard lock(zel_backend().mutex);
    zel_backend().hashes.reset();
}

// A central-hash request that hangs (a slow network) holds up only the query: the GUI thread still reads the list.
TEST_F(LocalBackendTest, SlowCentralHashRequestDoesNotBlockListReaders) {
    const auto &made = published_collection(false);
    publish(false);
    class GatedHashes : public CentralHashSource {
    public:
        explicit GatedHashes(std::string hash) : hash(std::move(hash)) {}
        std::string get_plain_zlc_hash(const std::string &, const std::string &) override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return hash;
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::string hash;
    };
    auto gate = std::make_shared<GatedHashes>(made.zlc_hash);
    {
        std::lock_guard lock(zel_backend().mutex);
        zel_backend().hashes = gate;
    }
    auto backend = test::make_local_backend(dir.path(), true);
    backend->query_zlcs();
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
    }
    auto reader = std::async(std::launch::async, [&] {
        return backend->get_collections().size() + backend->get_invalid_zlcs().size() +
               (backend->iq_enabled(made.basename) ? 1 : 0);
    });
    const bool answered = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(reader.get(), 0u);
    EXPECT_EQ(test::wait_for_query(*backend), DONE);
    EXPECT_EQ(backend->get_collections().size(), 1u);
    std::lock_guard lock(zel_backend().mutex);
    zel_backend().hashes.reset();
}

// Files that cannot be what their name says (a named pipe, a link to a device, a file far larger than its kind can
// be) in a collection beside a good one: the bad one is left out with the reason, the good one is listed, the listing
// ends, the backend can be destroyed, and no such file is read into memory.
TEST_F(LocalBackendTest, HostileFilesAreLeftOutOfTheListing) {
    const auto &good = published_collection(false);
    const auto &bad = published_collection(true);
    const std::string id = bad.basename;
    const uint64_t zlm_bound = max_zlm_bytes(*bad.metadata).value();
    struct Case {
        const char *what;
        bool check_hash;
        const char *suffix; // the bad collection's file that is replaced
        Swap swap;
        uint64_t size;
        std::string message;
    };
    const std::string too_large = "bytes, more than the " + std::to_string(MAX_ZLC_FILE_BYTES) + " bytes";
    const Case cases[] = {
        {"description is a pipe, no hash checks", false, ".zlc", Swap::PIPE, 0, "is a named pipe, not a regular file"},
        {"description is a pipe, hash checks", true, ".zlc", Swap::PIPE, 0, "is a named pipe, not a regular file"},
        {"uuid file is a pipe", true, ".uuid", Swap::PIPE, 0, "is a named pipe, not a regular file"},
        {"index links to a device, no hash checks", false, ".zlm", Swap::DEVICE_LINK, 0,
         ".zlm is a symbolic link, not a regular file. Skipping it"},
        {"index links to a device, hash checks", true, ".zlm", Swap::DEVICE_LINK, 0,
         ".zlm is a symbolic link, not a regular file. Skipping it"},
        {"6 GiB description, no hash checks", false, ".zlc", Swap::RESIZE, 6 * GIB, too_large},
        {"6 GiB description, hash checks", true, ".zlc", Swap::RESIZE, 6 * GIB, too_large},
        {"index beyond what the description allows", false, ".zlm", Swap::RESIZE, zlm_bound + 88,
         "bytes, more than the " + std::to_string(zlm_bound) + " bytes that such a file can hold. Skipping it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto central = publish_good_and_bad();
        std::unique_ptr<test::NamedPipe> pipe;
        swap_file(path_of(id, c.suffix), c.swap, c.size, pipe);

        test::reset_peak_rss();
        const double before = test::peak_rss_mb();
        std::unique_ptr<test::LogCapture> log;
        auto backend = listed_backend(c.check_hash, &log);
        EXPECT_LT(test::peak_rss_mb() - before, MAX_GROWTH_MB);
        const auto collections = backend->get_collections();
        EXPECT_EQ(collections.count(good.basename), 1u);
        EXPECT_EQ(collections.size(), 1u);
        EXPECT_EQ(backend->get_invalid_zlcs(), std::set<std::string>{id});
        EXPECT_EQ(log->count("warning", c.message), 1) << log->text();
        if (pipe)
            pipe->release(); // only needed when a reader did block
        backend.reset();
    }
}

// Index and data files replaced after the listing (without hash checks only the load looks at them): the load fails
// with its text and a log line that says what was wrong, in bounded time and memory, instead of loading for ever or
// loading silently what is left of a cut index.
TEST_F(LocalBackendTest, HostileOrCutIndexFilesFailTheLoad) {
    const auto &made = published_collection(true);
    const uint64_t zlm_size = fs::file_size(test::publish_copy(made, dir.path()) / (made.basename + ".zlm"));
    const std::string zlm_unreadable = "The .zlm file of this collection could not be read. This could be due to a "
                                       "corrupt file or a bug in the code. Please report this error to the developers.";
    struct Case {
        const char *what;
        const char *suffix;
        Swap swap;
        uint64_t size;
        std::string text;    // the request's error text
        std::string message; // the error line
    };
    // The cases that would keep a reader for ever come last, so that such a regression still lets the others report.
    const Case cases[] = {
        {"index cut inside a record", ".zlm", Swap::RESIZE, zlm_size - 40,
         "The .zlm file of this collection is cut short. This could be due to an interrupted copy or a corrupt file.",
         "ends inside a record"},
        {"index cut after ten records", ".zlm", Swap::RESIZE, 10 * 88,
         "The .zlm file of this collection is incomplete: it lacks tiles that the collection's description promises. "
         "This could be due to an interrupted copy or a corrupt file.",
         "holds no tile of zoom level"},
        {"data file is a pipe", "-0.zls", Swap::PIPE, 0,
         "A data file of this collection is missing or shorter than its index says. This could be due to an "
         "interrupted copy or a corrupt file.",
         "is a named pipe"},
        {"IQ index is a pipe", ".iqm", Swap::PIPE, 0,
         "The .iqm file of this collection could not be read. This could be due to a corrupt file or a bug in the "
         "code. Please report this error to the developers.",
         "is a named pipe"},
        {"index links to a device", ".zlm", Swap::DEVICE_LINK, 0, zlm_unreadable, "is a symbolic link"},
        {"6 GiB index", ".zlm", Swap::RESIZE, 6 * GIB, zlm_unreadable, "that such a file can hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "public");
        publish(true);
        auto backend = listed_backend(false);
        std::unique_ptr<test::NamedPipe> pipe;
        swap_file(path_of(made.basename, c.suffix), c.swap, c.size, pipe);

        test::LogCapture log({"Local_disk"});
        test::reset_peak_rss();
        const double before = test::peak_rss_mb();
        auto request = load(*backend, made.basename, FAILED);
        EXPECT_LT(test::peak_rss_mb() - before, MAX_GROWTH_MB);
        EXPECT_EQ(request->error_text(), c.text);
        EXPECT_EQ(log.count("error", c.message), 1) << log.text();
        if (pipe)
            pipe->release();
        backend.reset();
    }
}

// A data file replaced by a named pipe while a view reads tiles: the read gives nothing at once instead of blocking the
// assembler thread for ever.
TEST_F(LocalBackendTest, TileReadFromAPipeGivesNothing) {
    const auto &made = published_collection(false);
    const auto [loaded, first_record, zls] = load_first_tile();
    test::NamedPipe pipe(zls);
    test::LogCapture log({"Local_disk"});
    // Named copies: a lambda cannot capture structured bindings with every compiler we build with.
    const auto &backend = loaded;
    const auto &record = first_record;
    const auto size = pipe.finish([&] {
        std::vector<uint8_t> out{1};
        backend->get_zls(made.basename, record, out);
        return out.size();
    });
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log.count("error", "get_zls: " + zls + " could not be opened"), 1) << log.text();
}

// A collection's tag folder that is a link: leading elsewhere in the data directory it is used as a folder; leading
// outside, nothing there is read, deleted or written.
TEST_F(LocalBackendTest, TagFolderLinkedOutsideIsLeftAlone) {
    const auto &made = published_collection(false);
    const std::string broken_name = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.zlt";
    struct Case {
        const char *what;
        fs::path target; // where the link leads
        bool inside;
    };
    const Case cases[] = {
        {"outside the data directory", dir / "elsewhere" / made.basename, false},
        {"inside the data directory", dir / "data" / "kept" / made.basename, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "data");
        fs::remove_all(dir / "elsewhere");
        test::publish_copy(made, dir / "data");
        fs::create_directories(c.target);
        test::write_file_bytes(c.target / broken_name, "not a tag");
        const fs::path folder = dir / "data" / "public" / made.basename;
        fs::create_directory_symlink(c.target, folder);

        auto backend = test::make_local_backend(dir / "data", false);
        test::LogCapture log({"Local_disk"});
        backend->query_zlcs();
        ASSERT_EQ(test::wait_for_query(*backend), DONE);
        auto tag = test::make_tag("11111111-2222-3333-4444-555555555555", made.basename);
        EXPECT_EQ(backend->save_tag(tag), c.inside);

        EXPECT_EQ(fs::exists(c.target / broken_name), !c.inside);
        EXPECT_EQ(fs::exists(c.target / (tag->uuid + ".zlt")), c.inside);
        EXPECT_EQ(backend->get_tags(made.basename)->size(), c.inside ? 1u : 0u);
        const std::string outside = "Tag directory " + folder.string() + " leads outside the data directory";
        EXPECT_EQ(log.count("warning", outside), c.inside ? 0 : 1) << log.text();
        EXPECT_EQ(log.count("error", outside), c.inside ? 0 : 1) << log.text();
    }
}

// A tag file far larger than any tag is refused before it is read (and, being no tag, deleted like any unreadable
// one); the good tags beside it still load.
TEST_F(LocalBackendTest, OversizeTagFileIsRefusedBeforeItIsRead) {
    const auto &made = published_collection(false);
    publish(false);
    auto backend = listed_backend(false);
    ASSERT_TRUE(backend->save_tag(test::make_tag("11111111-2222-3333-4444-555555555555", made.basename)));
    const fs::path huge = dir / "public" / made.basename / "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.zlt";
    test::write_file_bytes(huge, "");
    fs::resize_file(huge, 1900ULL << 20);

    test::LogCapture log({"Local_disk"});
    test::reset_peak_rss();
    const double before = test::peak_rss_mb();
    backend->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*backend), DONE);
    EXPECT_LT(test::peak_rss_mb() - before, MAX_GROWTH_MB);
    EXPECT_EQ(log.count("error", "Failed to read tag file " + huge.string() + ": "), 1) << log.text();
    EXPECT_EQ(log.count("error", "Failed to load tag " + huge.string() + ". Deleted it."), 1);
    EXPECT_FALSE(fs::exists(huge));
    EXPECT_EQ(backend->get_tags(made.basename)->size(), 1u);
}

// Temporary files of tag saves that a kill interrupted are removed by the next listing once they are clearly
// abandoned; a save still under way and files that are not ours stay.
TEST_F(LocalBackendTest, AbandonedTagSavesAreCleanedUpOnListing) {
    const auto &made = published_collection(false);
    publish(false);
    auto backend = listed_backend(false);
    const fs::path folder = dir / "public" / made.basename;
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    const auto long_ago = now - std::chrono::hours(2);
    struct Case {
        const char *name;
        fs::file_time_type written;
        bool removed;
    };
    const Case cases[] = {
        {"11111111-2222-3333-4444-000000000001.zlt.tmp", long_ago, true},
        {"11111111-2222-3333-4444-000000000002.zlt.tmp", now, false}, // a save under way
        {"notes.zlt.tmp", long_ago, false},
        {"11111111-2222-3333-4444-000000000003.png.tmp", long_ago, false},
    };
    for (const Case &c : cases) {
        test::write_file_bytes(folder / c.name, "half a tag");
        fs::last_write_time(folder / c.name, c.written);
    }
    // A link with our name is not our leftover: neither it nor what it leads to is touched.
    test::write_file_bytes(dir / "target", "someone's file");
    fs::create_symlink(dir / "target", folder / "11111111-2222-3333-4444-000000000004.zlt.tmp");

    test::LogCapture log({"Local_disk"});
    backend->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*backend), DONE);
    for (const Case &c : cases) {
        EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
        EXPECT_EQ(log.count("info", "Removed " + (folder / c.name).string()), c.removed ? 1 : 0) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(folder / "11111111-2222-3333-4444-000000000004.zlt.tmp"));
    EXPECT_EQ(test::read_file_bytes(dir / "target"), "someone's file");
}

// A folder with many broken collections: the backend keeps the first names and counts them all.
TEST_F(LocalBackendTest, ManyInvalidCollectionsKeepABoundedListAndTheirCount) {
    const auto &made = published_collection(false);
    publish(false);
    constexpr size_t broken = 150;
    ASSERT_LE(broken, 200u); // every file this test writes
    for (size_t i = 0; i < broken; ++i)
        test::write_file_bytes(dir / "public" / fmt::format("{:032x}.zlc", i + 1), "not a description");
    auto backend = listed_backend(false);
    EXPECT_EQ(backend->get_collections().count(made.basename), 1u);
    EXPECT_EQ(backend->get_invalid_zlc_count(), broken);
    EXPECT_EQ(backend->get_invalid_zlcs().size(), RejectedNames::MAX_KEPT);
    for (const auto &name : backend->get_invalid_zlcs())
        EXPECT_TRUE(fs::exists(dir / "public" / (name + ".zlc"))) << name;
}

// The description is read once, through the descriptor its checks used: whatever takes its place after its digest was
// taken (a pipe, a file too large to read, another collection's description) is never read, and the collection is
// listed as it was checked, in bounded time and memory.
TEST_F(LocalBackendTest, ADescriptionSwappedAfterItsCheckIsNeverReadAgain) {
    const auto &made = published_collection(false);
    const auto &other = published_collection(true);
    class SwappingHashes : public CentralHashSource {
    public:
        std::string get_plain_zlc_hash(const std::string &, const std::string &) override {
            swap();
            return hash;
        }
        std::function<void()> swap;
        std::string hash;
    };
    const struct {
        const char *what;
        Swap swap;
        uint64_t size;
    } cases[] = {
        {"a named pipe", Swap::PIPE, 0},
        {"a 6 GiB file", Swap::RESIZE, 6 * GIB},
        {"another description", Swap::RESIZE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "public");
        publish(false);
        const std::string zlc = path_of(made.basename, ".zlc");
        std::unique_ptr<test::NamedPipe> pipe;
        auto hashes = std::make_shared<SwappingHashes>();
        hashes->hash = made.zlc_hash;
        hashes->swap = [&] {
            if (c.swap == Swap::RESIZE && c.size == 0)
                fs::copy_file(other.source / (other.basename + ".zlc"), zlc, fs::copy_options::overwrite_existing);
            else
                swap_file(zlc, c.swap, c.size, pipe);
        };
        {
            std::lock_guard lock(zel_backend().mutex);
            zel_backend().hashes = hashes;
        }
        test::reset_peak_rss();
        const double before = test::peak_rss_mb();
        auto backend = test::make_local_backend(dir.path(), true);
        backend->query_zlcs();
        const int state = test::wait_for_query(*backend);
        EXPECT_LT(test::peak_rss_mb() - before, MAX_GROWTH_MB);
        if (pipe)
            pipe->release(); // only needed when a reader did block
        EXPECT_EQ(state, DONE) << backend->get_query_error();
        const auto collections = backend->get_collections();
        ASSERT_EQ(collections.count(made.basename), 1u);
        EXPECT_EQ(collections.at(made.basename)->metadata->zlmHash, made.metadata->zlmHash);
        EXPECT_EQ(backend->get_invalid_zlc_count(), 0u);
        backend.reset();
        std::lock_guard lock(zel_backend().mutex);
        zel_backend().hashes.reset();
    }
}

// A folder of many tags: the tags listed hold at most the listing's memory budget; the rest are left unlisted with a
// warning, and the files stay.
TEST_F(LocalBackendTest, ManyTagsAreListedWithinTheTagMemoryBudget) {
    const auto &made = published_collection(false);
    publish(false);
    auto tag = test::make_tag("00000000-0000-4000-8000-000000000000", made.basename);
    tag->thumbnail_image = cv::Mat(256, 256, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    const auto sample = parse_tag(tag->tag_to_flatbuffer(), false, spdlog::default_logger());
    ASSERT_TRUE(sample);
    const uint64_t budget = 256ULL << 20;
    const uint64_t fitting = budget / sample->held_bytes();
    // About a thousand full-size thumbnails fill the budget; a tenth more are written, never more than 2000 files.
    const size_t written = static_cast<size_t>(fitting + fitting / 10);
    ASSERT_LE(written, 2000u);
    const fs::path folder = dir / "public" / made.basename;
    fs::create_directories(folder);
    for (size_t i = 0; i < written; ++i) {
        tag->uuid = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
        const auto bytes = tag->tag_to_flatbuffer();
        test::write_file_bytes(folder / (tag->uuid + ".zlt"), std::string(bytes.begin(), bytes.end()));
    }
    std::unique_ptr<test::LogCapture> log;
    auto backend = listed_backend(false, &log);
    EXPECT_EQ(backend->get_tags(made.basename)->size(), fitting);
    EXPECT_EQ(log->count("warning", "as much as a listing may"), 1) << log->text().substr(0, 2000);
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(folder))
        files += entry.path().extension() == ".zlt" ? 1 : 0;
    EXPECT_EQ(files, written);
}

} // namespace
} // namespace zelvane
