// The catalogue sources that need the cloud: the catalogue file refreshed from cloud storage by its MD5 sum, and the
// scan of the catalogue table, against the storage and table emulators.
#include "zelvane/server/app/catalogue/zel_central.h"

#include "support/catalogue_writer.h"
#include "support/cloud_test_environment.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/app/catalogue/catalogue_file.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The emulators start once per suite, since each start is slow, and SetUp and TearDown then reset
// the per-test state. Table creation is skipped when no environment was created.
class ZelCentralCloudTest : public test::CloudSuite<ZelCentralCloudTest> {
protected:
    static void SetUpTestSuite() {
        start({true, true});
        if (environment != nullptr) {
            environment->create_table("OpenDataArchive", "downlink_link");
        }
    }
    // A Config instance and a login are needed by each ZelCentral that run builds. TearDown drops
    // both in reverse order.
    void SetUp() override {
        CloudSuite::SetUp();
        test::ensure_engine_loggers();
        Config::create_instance();
        login = environment->logged_in();
    }
    void TearDown() override {
        login.reset();
        Config::release_instance();
    }

    // ZELVANE_SHARE points at share inside the temp dir, and path() is where the catalogue file is
    // expected within it.
    std::string path() const { return (share / CATALOGUE_FILE_NAME).string(); }
    const std::string &bucket() const { return environment->settings().catalogue_bucket; }

    // The cloud object with its content and the "md5" entry (the content's digest unless given).
    void put_catalogue(const std::string &body, std::optional<std::string> md5 = std::nullopt) {
        std::map<std::string, std::string> metadata;
        // A given md5 is stored as is, and an empty one leaves the "md5" entry out altogether.
        // With no md5 given, the body's own digest is stored.
        if (md5) {
            if (!md5->empty()) {
                metadata["md5"] = *md5;
            }
        } else {
            metadata["md5"] = md5_hex(body);
        }
        ASSERT_TRUE(environment->s3()->put_object(bucket(), CATALOGUE_OBJECT_KEY, body, metadata));
    }

    // Each call uses a fresh ZelCentral and queues one query kind. It waits up to 30 s for idle
    // and returns the published objects, which are nullptr when nothing was published.
    std::shared_ptr<ODAObjectList> run(int32_t kind) {
        ZelCentral central(login);
        central.queue_queries({kind});
        EXPECT_TRUE(central.wait_for_idle(30s));
        return central.objects();
    }

    static std::string buffer_text(const std::vector<std::shared_ptr<OpenDataArchiveFile>> &files) {
        const auto bytes = test::catalogue_buffer(files);
        return std::string(bytes.begin(), bytes.end());
    }

    // Members initialise in declaration order. dir must come before share, and share before env
    // and path(), because each is built from the one before.
    test::TempDir dir;
    fs::path share = dir / "share";
    test::ScopedEnv env{"ZELVANE_SHARE", share.string()};
    test::LogCapture log{{"ZelCentral"}};
    std::shared_ptr<AnonAwsAuthenticator> login;
};

// Two files for two different objects, so a successful read publishes 2 objects.
const std::vector<std::shared_ptr<OpenDataArchiveFile>> catalogue = {
    test::catalogue_file("Voyager1", 8400, 10, 0, 60, 0), test::catalogue_file("HIP99", 1400, 100, 0, 300, 1)};

// Each emulator start costs seconds, so the refresh cases share one test.
TEST_F(ZelCentralCloudTest, RefreshDownloadsOnlyWhenTheDigestDiffers) {
    // A local file with the cloud digest is not downloaded again. A missing or different local
    // file is downloaded once. Either way the file ends equal to the cloud body, with no
    // ".partial" left behind.
    const std::string body = buffer_text(catalogue);
    put_catalogue(body);
    const struct {
        const char *name;
        const char *local; // nullptr: no local file
        int downloads;
    } cases[] = {{"same file", "same", 0}, {"no local file", nullptr, 1}, {"older local file", "older", 1}};
    for (const auto &c : cases) {
        log.clear();
        fs::remove(path());
        if (c.local != nullptr) {
            test::write_file_bytes(path(), std::string(c.local) == "same" ? body : buffer_text({catalogue[0]}));
        }
        const auto objects = run(ZelCentral::QUERY_ODA_CLOUD_FILE);
        ASSERT_NE(objects, nullptr) << c.name << log.text();
        EXPECT_EQ(objects->size(), 2u) << c.name;
        EXPECT_EQ(log.count("debug", "Downloading"), c.downloads) << c.name << log.text();
        EXPECT_EQ(log.count("debug", "query_open_data_archive_s3_fbs_worker returned 2 items"), 1) << c.name;
        EXPECT_EQ(test::read_file_bytes(path()), body) << c.name;
        EXPECT_FALSE(fs::exists(path() + ".partial")) << c.name;
    }
    // The digest of the one-entry "older" file appears exactly once, in the third case.
    EXPECT_EQ(log.count("debug", "current oda_file_valid.fb from s3 md5sum = " + md5_hex(buffer_text({catalogue[0]}))),
              1);
}

// Each refusal publishes nothing and still logs the idle notice once. A digest that never matches
// is retried up to 3 downloads. A damaged body that matches its digest is downloaded once and then
// fails verification. A missing digest entry throws before any download.
TEST_F(ZelCentralCloudTest, RefusedRefreshesPublishNothing) {
    const std::string body = buffer_text(catalogue);
    const struct {
        const char *name;
        std::string content;
        std::optional<std::string> md5; // nullopt: the content's digest; "": no "md5" entry
        const char *level;
        std::string line;
        int downloads;
    } cases[] = {
        {"digest never matches", body, std::string(32, '0'), "error", path() + " download failed. Cannot perform query",
         3},
        {"damaged object with its digest", body.substr(0, 40), std::nullopt, "error", "Could not verify " + path(), 1},
        {"object without digest", body, std::string(), "error", "Exception in handle_queries:", 0},
    };
    for (const auto &c : cases) {
        log.clear();
        fs::remove(path());
        put_catalogue(c.content, c.md5);
        EXPECT_EQ(run(ZelCentral::QUERY_ODA_CLOUD_FILE), nullptr) << c.name;
        EXPECT_EQ(log.count(c.level, c.line), 1) << c.name << log.text();
        EXPECT_EQ(log.count("debug", "Downloading"), c.downloads) << c.name;
        EXPECT_EQ(log.count("debug", "handle_queries complete. notify idle"), 1) << c.name;
    }
}

// Items 0 and 1 are Voyager1 and item 2 is HIP1. Objects sort by name, so index 1 is Voyager1,
// holding two files of 17179869184 bytes each.
TEST_F(ZelCentralCloudTest, TableScanReadsOnePageAndAMissingKeyPublishesNothing) {
    const auto client = environment->dynamodb();
    for (int i = 0; i < 3; ++i) {
        AttributeMap item;
        for (const char *key : {"azimuth", "declination", "mjd_time", "packet_index", "packet_size", "right_ascension",
                                "scan", "scan_remaining", "scan_length", "zenith_angle", "tbin"}) {
            item[key] = AttributeValue::make_n("1");
        }
        item["center_frequency"] = AttributeValue::make_n(std::to_string(1000 + 100 * i));
        item["bandwidth"] = AttributeValue::make_n("100");
        item["duration"] = AttributeValue::make_n("60");
        item["start_utc"] = AttributeValue::make_n("1600000000");
        item["size_bytes"] = AttributeValue::make_n("17179869184");
        for (const char *key : {"file_type", "md5_sum", "observer", "telescope", "utc_time", "header_errs"}) {
            item[key] = AttributeValue::make_s("x");
        }
        item["object"] = AttributeValue::make_s(i == 2 ? "HIP1" : "Voyager1");
        item["downlink_link"] = AttributeValue::make_s("http://archive.test/f" + std::to_string(i) + ".raw");
        ASSERT_TRUE(client->put_item({"OpenDataArchive", item, "", {}, {}}));
    }
    const auto objects = run(ZelCentral::QUERY_ODA_TABLE);
    ASSERT_NE(objects, nullptr) << log.text();
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_EQ((*objects)[1]->total_bytes, 2 * 17179869184ull);
    EXPECT_EQ(log.count("debug", "query_open_data_archive found 3 items"), 1);

    // This item has only the key and object attributes. The missing attributes raise an exception
    // in handle_queries, so the whole scan publishes nothing.
    AttributeMap broken;
    broken["downlink_link"] = AttributeValue::make_s("http://archive.test/broken.raw");
    broken["object"] = AttributeValue::make_s("Voyager1");
    ASSERT_TRUE(client->put_item({"OpenDataArchive", broken, "", {}, {}}));
    log.clear();
    EXPECT_EQ(run(ZelCentral::QUERY_ODA_TABLE), nullptr);
    EXPECT_EQ(log.count("error", "Exception in handle_queries:"), 1) << log.text();
}

} // namespace
} // namespace zelvane
