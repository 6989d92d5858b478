// The catalogue controller without a cloud login: the query queue, the local catalogue file, grouping with the
// data directories' prepared and downloaded files, and the next collection.
#include "zelvane/server/app/catalogue/zel_central.h"

#include "support/catalogue_writer.h"
#include "support/log_capture.h"
#include "support/share_dir_fixture.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/app/catalogue/catalogue_file.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/collection_key.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a configuration with two enabled local backends, data_a and data_b under the
// fixture's directory, the first one current. What the ZelCentral logger writes is captured so
// tests can count its lines.
class ZelCentralTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        Config::create_instance();
        // Neither data directory is created here; the disk-space and grouping tests rely on that.
        Config::update([&](ConfigStruct &c) {
            c.server_local_backends = {LocalBackendConfig("first", (dir / "data_a").string(), true),
                                       LocalBackendConfig("second", (dir / "data_b").string(), true)};
            c.server_current_local_backend = 0;
        });
    }
    void TearDown() override { Config::release_instance(); }

    // Serialises the files with the test catalogue writer and stores them as the catalogue file in
    // the share directory, creating the directory if needed.
    void write_catalogue(const std::vector<std::shared_ptr<OpenDataArchiveFile>> &files) {
        const auto bytes = test::catalogue_buffer(files);
        fs::create_directories(share);
        test::write_file_bytes(share / CATALOGUE_FILE_NAME, std::string(bytes.begin(), bytes.end()));
    }

    test::LogCapture log{{"ZelCentral"}};
};

// Three entries of two objects: Voyager1 files with indices 0 and 1 and a HIP99 file with index 2,
// so grouping should yield two objects.
std::vector<std::shared_ptr<OpenDataArchiveFile>> two_objects() {
    return {test::catalogue_file("Voyager1", 8400, 10, 100, 60, 0),
            test::catalogue_file("Voyager1", 8400, 10, 160, 60, 1),
            test::catalogue_file("HIP99", 1400, 100, 0, 300, 2)};
}

// There is no list before any query. After a local-file query, the three entries come back as two
// objects, HIP99 first and Voyager1 with two files, and the worker logs its item count once.
TEST_F(ZelCentralTest, LocalCatalogueFileIsReadGroupedAndPublished) {
    write_catalogue(two_objects());
    ZelCentral central(nullptr);
    EXPECT_EQ(central.objects(), nullptr) << "nothing before the first query";
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    ASSERT_TRUE(central.wait_for_idle(10s));
    const auto objects = central.objects();
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_EQ((*objects)[0]->name, "HIP99");
    EXPECT_EQ((*objects)[1]->file_count, 2u);
    EXPECT_EQ(log.count("debug", "query_open_data_archive_local_fbs_worker returned 3 items"), 1) << log.text();
    EXPECT_TRUE(log.contains("query_open_data_archive_local_fbs_worker complete."));
}

// A missing catalogue logs an error and leaves the list null. Once a good list exists, a too-short
// file and a file of filler bytes each fail verification and leave the very same list object in
// place.
TEST_F(ZelCentralTest, MissingOrDamagedLocalFileKeepsThePreviousList) {
    ZelCentral central(nullptr);
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    ASSERT_TRUE(central.wait_for_idle(10s));
    const std::string path = (share / CATALOGUE_FILE_NAME).string();
    EXPECT_EQ(log.count("error", path + " doesn't exist. Cannot perform query"), 1) << log.text();
    EXPECT_EQ(central.objects(), nullptr);

    write_catalogue(two_objects());
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    ASSERT_TRUE(central.wait_for_idle(10s));
    const auto first = central.objects();
    ASSERT_NE(first, nullptr);

    const struct {
        const char *name;
        std::string bytes;
    } damaged[] = {{"short", "0123456789"}, {"garbage", std::string(4096, '\xee')}};
    for (const auto &d : damaged) {
        test::write_file_bytes(share / CATALOGUE_FILE_NAME, d.bytes);
        central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
        ASSERT_TRUE(central.wait_for_idle(10s));
        // Pointer equality: the old list must not be replaced, even by an equal one.
        EXPECT_EQ(central.objects(), first) << d.name;
    }
    // One verification error per damaged file, two in all.
    EXPECT_EQ(log.count("error", "Could not verify " + path), 2) << log.text();
}

TEST_F(ZelCentralTest, PolicyChoosesTheFirstQuery) {
    // Maps the server.local policy to the kind the first request queues: require and allow give 4,
    // the local-file query, and prevent gives 5. A value in another case, or an empty one, queues
    // nothing and warns.
    const struct {
        const char *policy;
        int kind; // 0: nothing queued
    } cases[] = {{"require", 4}, {"allow", 4}, {"prevent", 5}, {"Allow", 0}, {"", 0}};
    for (const auto &c : cases) {
        Config::update([&](ConfigStruct &s) { s.server_zelvane_public_local = c.policy; });
        log.clear();
        {
            // Each case builds and destroys its own controller inside the block, so its log is
            // complete before counting.
            ZelCentral central(nullptr);
            central.request_first_query();
            ASSERT_TRUE(central.wait_for_idle(10s));
        }
        for (const int kind : {4, 5}) {
            EXPECT_EQ(log.count("debug", "Got query request " + std::to_string(kind)), kind == c.kind ? 1 : 0)
                << c.policy;
        }
        // The warning appears only for the cases that queued nothing, so the policy match is
        // case-sensitive.
        EXPECT_EQ(log.count("warning", "Invalid value for server.local. Must be one of require, allow, prevent"),
                  c.kind == 0 ? 1 : 0)
            << c.policy;
    }
}

// Kinds without a worker still finish. External tags logs that it is disabled, kinds 3 and 7 log a
// critical line each, and the idle request is logged as odd. Each of the four ends with the idle
// notice, after which the current query reads 0.
TEST_F(ZelCentralTest, UnusedKindsLogAndReturnToIdle) {
    ZelCentral central(nullptr);
    central.queue_queries({ZelCentral::QUERY_EXTERNAL_TAGS, 3, 7, ZelCentral::QUERY_IDLE});
    ASSERT_TRUE(central.wait_for_idle(10s));
    EXPECT_EQ(central.current_query(), 0);
    EXPECT_EQ(log.count("error", "query_external_tags_worker currently disabled"), 1) << log.text();
    EXPECT_EQ(log.count("critical", "IMPLEMENT ME"), 2);
    EXPECT_EQ(log.count("debug", "How was an idle query added to the queue?"), 1);
    EXPECT_EQ(log.count("debug", "handle_queries complete. notify idle"), 4);
}

// Holds the first local-file query inside its grouping (at the key lookup of a prepared collection) until released.
struct Gate {
    // Set by the lookup once the query thread reaches it; hold waits on this.
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, so the lookup can wait on it from the query thread while open sets it from the test
    // thread.
    std::shared_future<void> released = release.get_future().share();
    // Only the first lookup blocks; later lookups return at once.
    bool first = true;
    // Guards set_value, which a promise allows only once, because open runs both from tests and
    // from the destructor.
    bool opened = false;

    // Never leaves the query thread waiting, also when a test stops early.
    ~Gate() { open(); }
    void open() {
        if (!opened) {
            opened = true;
            release.set_value();
        }
    }

    // Puts a prepared collection into the data directory and queues the query; returns once it is held.
    void hold(ZelCentral &central, const fs::path &data_dir) {
        fs::create_directories(data_dir / "prep");
        test::write_file_bytes(data_dir / "prep" / "c.zlc", "x");
        // The c.zlc written above gives grouping a prepared collection whose key it must look up;
        // that lookup is where the query stalls.
        central.set_collection_key_lookup(
            [this](const std::string &, const std::string &, CollectionKey &, CollectionIV &) {
                if (first) {
                    first = false;
                    entered.set_value();
                    released.wait();
                }
                // Reports that no key was found.
                return false;
            });
        auto in_query = entered.get_future();
        central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
        // Fails the test if the query thread has not reached the lookup within ten seconds.
        ASSERT_EQ(in_query.wait_for(10s), std::future_status::ready);
    }
};

// Requests made while the local-file query is held wait in the queue. Kind 7 runs once, and two
// more local-file requests collapse into one run. When the gate opens, the lower kind 4 runs
// before 7.
TEST_F(ZelCentralTest, RequestsQueuedDuringAQueryRunOnceSmallestFirst) {
    write_catalogue(two_objects());
    ZelCentral central(nullptr);
    Gate gate;
    gate.hold(central, dir / "data_a");
    EXPECT_EQ(central.current_query(), ZelCentral::QUERY_ODA_LOCAL_FILE) << "polled while the query runs";
    // Kind 7 is queued before the duplicates, so the order checked below cannot come from arrival
    // order.
    central.queue_queries({ZelCentral::QUERY_EXTERNAL_TAGS + 5});
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    gate.open();
    ASSERT_TRUE(central.wait_for_idle(10s));
    const std::string text = log.text();
    // Two kind-4 runs: the held one and a single run for both queued duplicates.
    EXPECT_EQ(log.count("debug", "Got query request 4"), 2) << text;
    EXPECT_EQ(log.count("debug", "Got query request 7"), 1);
    // The last kind-4 line precedes the kind-7 line, so the whole second run of 4 comes before 7.
    EXPECT_LT(text.rfind("Got query request 4"), text.find("Got query request 7")) << "4 runs before 7";
}

// Destroying the controller while a query is held must wait for that query to end and must discard
// the queued external-tags request.
TEST_F(ZelCentralTest, DestructorWaitsForTheRunningQueryAndDropsQueuedOnes) {
    write_catalogue(two_objects());
    auto central = std::make_unique<ZelCentral>(nullptr);
    Gate gate;
    gate.hold(*central, dir / "data_a");
    central->queue_queries({ZelCentral::QUERY_EXTERNAL_TAGS});
    // The reset runs on its own thread because the destructor blocks until the gate opens.
    std::thread destroyer([&] { central.reset(); });
    // Spins until the destructor logs that it is joining, so the gate opens only once destruction
    // is already waiting.
    while (!log.contains("ZelCentral destructor: joining thread")) {
        std::this_thread::yield();
    }
    gate.open();
    destroyer.join();
    EXPECT_TRUE(log.contains("query_open_data_archive_local_fbs_worker complete.")) << "the running query ended";
    EXPECT_FALSE(log.contains("Got query request 2")) << "the queued one was dropped";
    EXPECT_TRUE(log.contains("ZelCentral destructor complete"));
}

// Grouping looks in both data directories. The prepared collection in data_b marks the raw file it
// names as a previous job, a whole download in data_a marks a file as downloaded, and a partial
// download marks nothing.
TEST_F(ZelCentralTest, GroupingMarksPreparedAndDownloadedRawFiles) {
    // A prepared collection in the second data directory, with its key kept beside it.
    const fs::path prep = dir / "data_b" / "prep";
    // A collection whose file list names Voyager1_0.raw, the catalogue's first Voyager1 file.
    auto collection = make_zlc_metadata({{"Voyager1_0.raw", "00112233445566778899aabbccddeeff"}}, false, false, false,
                                        0, 1024, 512, TileSize{256, 128}, 3000.0, 1.5);
    collection->uuid = new_uuid_text();
    ASSERT_TRUE(generate_key_iv(collection->encryption_key.data(), collection->encryption_iv.data()));
    ASSERT_TRUE(write_collection_details(prep.string(), collection, get_logger("ZelCentral"), true));
    // The key is saved beside the collection, so the lookup during grouping can find it; nokey.zlc
    // below has none and must only log a failure.
    save_local_collection_key(prep.string(), *collection);
    test::write_file_bytes(get_uuid_path(prep.string(), collection->basename), collection->uuid);
    test::write_file_bytes(prep / "nokey.zlc", "no key for this one");
    // Downloads in the first: a whole raw file and a partial one.
    fs::create_directories(dir / "data_a" / "downloads");
    test::write_file_bytes(dir / "data_a" / "downloads" / "Voyager1_0.raw", "raw");
    // The .partial suffix keeps file 1 from counting as downloaded.
    test::write_file_bytes(dir / "data_a" / "downloads" / "Voyager1_1.raw.partial", "ra");

    const auto files = two_objects();
    write_catalogue(files);
    ZelCentral central(nullptr);
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    ASSERT_TRUE(central.wait_for_idle(10s));
    const auto objects = central.objects();
    ASSERT_NE(objects, nullptr);
    // Index 1 is Voyager1 because HIP99 is listed first, as in the first test.
    const auto &voyager = *(*objects)[1]->files;
    std::vector<std::pair<bool, bool>> marks;
    for (const auto &f : voyager) {
        marks.emplace_back(f->previous_job, f->downloaded);
    }
    // File 0 is both prepared and downloaded; file 1 is neither.
    EXPECT_EQ(marks, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}})) << log.text();
    EXPECT_TRUE(log.contains("Failed to load encryption key for " + (prep / "nokey.zlc").string()));
    // Missing prep or download folders are logged, and grouping still completes.
    EXPECT_TRUE(
        log.contains("populate_oda_objects: prep_dir " + (dir / "data_a" / "prep").string() + " does not exist"));
    EXPECT_TRUE(log.contains("populate_oda_objects: download directory " + (dir / "data_b" / "downloads").string() +
                             " does not exist"));
}

// Loads four A files straight into the controller without a query: indices 0 to 3, start values 0,
// 1000, 2000 and 3000, each 4000000000 bytes. It adds one B file of index 9 and then selects A.
class NextCollectionTest : public ZelCentralTest {
protected:
    void SetUp() override {
        ZelCentralTest::SetUp();
        central = std::make_unique<ZelCentral>(nullptr);
        ODAFileSet all;
        for (uint64_t i = 0; i < 4; ++i) {
            a.push_back(test::catalogue_file("A", 1500, 10, 1000.0 * static_cast<double>(i), 100, i, 4000000000));
            all.insert(a.back());
        }
        b = test::catalogue_file("B", 1500, 10, 0, 100, 9);
        all.insert(b);
        central->populate_oda_objects(std::make_shared<ODAFileSet>(all));
        // objects() is expected to list A before B, so at(0) is A.
        central->select_object(central->objects()->at(0));
    }
    void TearDown() override {
        // The controller is destroyed before the base TearDown releases the configuration.
        central.reset();
        ZelCentralTest::TearDown();
    }
    std::vector<uint64_t> chosen() {
        std::vector<uint64_t> indices;
        for (const auto &f : central->next_collection().files()) {
            indices.push_back(f->index);
        }
        return indices;
    }
    std::unique_ptr<ZelCentral> central;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> a;
    std::shared_ptr<OpenDataArchiveFile> b;
};

// Walks the next collection through adding, a refused add from another object, a switch and a
// removal, checking the allowed flags, the sizes and the owning object at each step.
TEST_F(NextCollectionTest, AddRemoveAndSwitchFollowTheStates) {
    EXPECT_EQ(central->selection().axis_flags(), ZelCentral::PLOT_AXIS_AUTO_FIT) << "selecting fits the plot once";
    EXPECT_TRUE(a[3]->allowed) << "every file may start a collection";

    // Adding returns null on success, and the collection now belongs to A.
    EXPECT_EQ(central->add_to_next_collection(a[1]), nullptr);
    EXPECT_EQ(central->next_collection().object(), "A");
    EXPECT_TRUE(a[1]->in_next_collection);
    // Only neighbours of the chosen run stay allowed: a[0] and a[2] border a[1], while a[3]
    // becomes allowed only once a[2] joins.
    EXPECT_TRUE(a[0]->allowed && a[2]->allowed);
    EXPECT_FALSE(a[3]->allowed);
    EXPECT_DOUBLE_EQ(central->next_collection().download_size_gb(), 4.0);
    // The download is one 4 GB file, and the estimate adds 4 × (100*4*10*1e6*1e-9 = 4) = 16, so 20
    // GB is expected.
    EXPECT_DOUBLE_EQ(central->next_collection().estimated_size_gb(), 4.0 + 4 * (100 * 4 * 10 * 1e6 * 1e-9));

    EXPECT_EQ(central->add_to_next_collection(a[2]), nullptr);
    EXPECT_EQ(chosen(), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(a[3]->allowed);

    // A file of another object is not added; it is returned so the caller can offer a switch, and
    // indices 1 and 2 stay.
    EXPECT_EQ(central->add_to_next_collection(b), b) << "another object comes back as the switch candidate";
    EXPECT_EQ(chosen(), (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(b->in_next_collection);

    // Switching drops A's files, clears their flags and starts again with B alone.
    central->switch_next_collection_to(b);
    EXPECT_EQ(chosen(), (std::vector<uint64_t>{9}));
    EXPECT_EQ(central->next_collection().object(), "B");
    EXPECT_FALSE(a[1]->in_next_collection || a[2]->in_next_collection);

    // Removing the last file clears the object name and the size, so the next add may come from
    // any object, A here.
    central->remove_from_next_collection(b);
    EXPECT_TRUE(central->next_collection().empty());
    EXPECT_EQ(central->next_collection().object(), "");
    EXPECT_EQ(central->next_collection().download_size_gb(), 0.0);
    EXPECT_EQ(central->add_to_next_collection(a[3]), nullptr) << "any object after the last file went";
    EXPECT_EQ(central->next_collection().object(), "A");
}

TEST_F(NextCollectionTest, AFileWithAnUnsafeLinkCannotBeQueued) {
    a[2]->download_link = "http://archive.test/data/../../.bashrc/..";
    // Selecting again recomputes the allowed flags; the selection in SetUp saw the old link.
    central->select_object(central->objects()->at(0));
    EXPECT_FALSE(a[2]->allowed) << "shown as not allowed";
    EXPECT_EQ(central->add_to_next_collection(a[2]), nullptr);
    EXPECT_TRUE(central->next_collection().empty());
    EXPECT_FALSE(a[2]->in_next_collection);
    EXPECT_EQ(log.count("warning", "unsafe download link"), 1) << log.text();
}

// Switching the current backend moves the storage to data_b after on_config_changed, while the
// object list and the next collection are kept.
TEST_F(NextCollectionTest, ConfigChangeMovesTheDataDirectoryOnly) {
    central->add_to_next_collection(a[0]);
    const auto objects = central->objects();
    EXPECT_EQ(central->storage().data_directory(), (dir / "data_a").string());
    Config::update([](ConfigStruct &c) { c.server_current_local_backend = 1; });
    central->on_config_changed();
    EXPECT_EQ(central->storage().data_directory(), (dir / "data_b").string());
    EXPECT_EQ(central->storage().backend().name, "second");
    // Same list pointer: a backend change does not regroup the catalogue.
    EXPECT_EQ(central->objects(), objects);
    EXPECT_EQ(chosen(), (std::vector<uint64_t>{0}));
}

// Disk figures read 0, with a log line, while data_a is missing. Once the directory exists and
// update_disk_space runs, they match the volume's figures.
TEST_F(ZelCentralTest, DiskFiguresComeFromTheDataDirectoryVolume) {
    ZelCentral central(nullptr);
    EXPECT_EQ(central.storage().disk_free_gb(), 0.0) << "the data directory does not exist yet";
    EXPECT_TRUE(log.contains("update_disk_space: path " + (dir / "data_a").string() + " does not exist"));
    fs::create_directories(dir / "data_a");
    central.storage().update_disk_space();
    const auto space = fs::space(dir / "data_a");
    // Capacity in bytes times 1e-9, compared to within 1e-6 GB.
    EXPECT_NEAR(central.storage().disk_capacity_gb(), static_cast<double>(space.capacity) * 1e-9, 1e-6);
    EXPECT_GT(central.storage().disk_free_gb(), 0.0);
}

} // namespace
} // namespace zelvane
