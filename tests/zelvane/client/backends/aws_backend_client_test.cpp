// The public cloud backend against the table and storage emulators: collections from "ZLC" page by page, tiles by
// byte range equal to the files' bytes, central hashes, tags as items and objects; and the process-wide slot that
// publishes it.
#include "zelvane/client/backends/aws_backend_client.h"

#include "backend_fixtures.h"
#include "file_server_stub.h"

#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include "support/cloud_test_environment.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::published_collection;
using V = AttributeValue;

// Writes both ends of a range through make_n_fixed, as a map of "min" and "max" numbers nested
// inside the item.
V range_item(const Range &range) {
    return V::make_m({{"min", V::make_n_fixed(range.min)}, {"max", V::make_n_fixed(range.max)}});
}

// The "ZLC" item the Engine's publisher writes for a collection stored in the cloud.
AttributeMap zlc_item(const ZLCMetadata &m, const std::string &basename, const std::string &uuid, int version = 2) {
    // Each front-end setting becomes a map of its time range, its frequency range and a list of
    // channel ranges, in the order the metadata holds them.
    AttributeList fes;
    for (const auto &setting : m.frontEndSettings) {
        AttributeList channels;
        for (const auto &channel : setting.channelsHz)
            channels.push_back(range_item(channel));
        fes.push_back(V::make_m({{"timeSec", range_item(setting.timeSec)},
                                 {"freqHz", range_item(setting.freqHz)},
                                 {"channelsHz", V::make_l(channels)}}));
    }
    AttributeList iq_files;
    for (const auto &file : m.iqFiles)
        iq_files.push_back(V::make_m({{"filename", V::make_s(file.filename)}, {"md5Sum", V::make_s(file.md5Sum)}}));
    // The description image map has empty bucket and key values; the grid values are numbers
    // formatted by fmt's default formatting.
    const AttributeMap metadata = {
        {"provider", V::make_s("AWS")},
        {"basename", V::make_s(basename)},
        {"description", V::make_s(m.description)},
        {"descriptionImage",
         V::make_m({{"provider", V::make_s("AWS")}, {"bucket", V::make_s("")}, {"key", V::make_s("")}})},
        {"iqFiles", V::make_l(iq_files)},
        {"enableIQ", V::make_bool(m.enableIQ)},
        {"swapIQ", V::make_bool(m.swapIQ)},
        {"invChanOrder", V::make_bool(m.invChanOrder)},
        {"limitNumFFTs", V::make_n_uint(m.limitNumFFTs)},
        {"nfft", V::make_n_uint(m.nfft)},
        {"overlap", V::make_n_uint(m.overlap)},
        {"timestamp", V::make_n_int(m.timestamp)},
        {"bounds", V::make_m({{"time", range_item({m.bounds.time.min, m.bounds.time.max})},
                              {"freq", range_item({m.bounds.freq.min, m.bounds.freq.max})},
                              {"power", range_item({m.bounds.power.min, m.bounds.power.max})}})},
        {"maxTimeZoom", V::make_n_int(m.maxTimeZoom)},
        {"maxFreqZoom", V::make_n_int(m.maxFreqZoom)},
        {"frontEndSettings", V::make_l(fes)},
        {"tileHeight", V::make_n_int(m.tileSize.height)},
        {"tileWidth", V::make_n_int(m.tileSize.width)},
        {"gridHz", V::make_n(fmt::format("{}", m.gridHz))},
        {"gridSec", V::make_n(fmt::format("{}", m.gridSec))},
        {"uiFreqSpanHz", range_item(m.uiFreqSpanHz)},
        {"uiTimeSpanSec", range_item(m.uiTimeSpanSec)},
        {"status", V::make_s(m.status)},
        {"zlmHash", V::make_s(m.zlmHash)},
        {"iqmHash", V::make_s(m.iqmHash)},
        {"version", V::make_s(m.version)},
        {"uuid", V::make_s(uuid)},
    };
    // The top-level item is keyed by uuid and carries a numeric version, 2 by default; the scan
    // test writes 1 to get an item the backend must skip.
    return {{"uuid", V::make_s(uuid)}, {"version", V::make_n_int(version)}, {"metadata", V::make_m(metadata)}};
}

// Shares one cloud environment across the suite: tables, bucket objects and the published
// collection's "ZLC" item are made once in SetUpTestSuite.
class AwsBackendTest : public test::CloudSuite<AwsBackendTest> {
protected:
    static void SetUpTestSuite() {
        start({true, true});
        // With no environment started there is nothing to prepare; the base class's environment
        // pointer stays null.
        if (environment == nullptr)
            return;
        try {
            environment->create_table("ZLC", "uuid");
            environment->create_table(CENTRAL_COLLECTION_TABLE, "collection_id");
            environment->create_table("Tag", "uuid");
            environment->create_table("ExternalTag", "uuid");
            // The collection's files as the Engine stores them: index and data objects in the data bucket.
            const auto &made = published_collection(true);
            // Every file of the collection except the .zlc and .uuid ones is uploaded to the data
            // bucket under its plain filename, the keys the backend later reads tiles from.
            for (const auto &entry : fs::directory_iterator(made.source)) {
                const auto name = entry.path().filename().string();
                if (entry.path().extension() == ".zlc" || entry.path().extension() == ".uuid")
                    continue;
                const auto put = environment->s3()->put_object(environment->settings().data_bucket, name,
                                                               test::file_text(entry.path()));
                if (!put)
                    throw std::runtime_error(put.get_error().message);
            }
            put_item("ZLC", zlc_item(*made.metadata, made.basename, made.uuid));
        } catch (const std::exception &error) {
            // Any failure keeps its message in start_error and deletes the environment, leaving
            // the pointer null as if the start had failed.
            start_error = error.what();
            delete environment;
            environment = nullptr;
        }
    }
    void SetUp() override {
        test::CloudSuite<AwsBackendTest>::SetUp();
        test::ensure_backend_loggers();
    }

    // Throws on a failed put, so a failure during suite setup lands in the catch above and a
    // failure inside a test stops it with the emulator's message.
    static void put_item(const std::string &table, AttributeMap item) {
        PutItemRequest request;
        request.table = table;
        request.item = std::move(item);
        const auto outcome = environment->dynamodb()->put_item(request);
        if (!outcome)
            throw std::runtime_error(outcome.get_error().message);
    }

    // With settings, a new anonymous authenticator logs in against those endpoints and must reach
    // LOGGED_IN within 20 s; without settings, the environment's logged-in authenticator is
    // shared.
    std::shared_ptr<AwsBackendClient> backend(const CloudSettings *settings = nullptr) {
        auto login =
            settings ? std::make_shared<AnonAwsAuthenticator>("Zelvane Public", *settings) : environment->logged_in();
        if (settings) {
            login->login(AnonAwsCredentials("anonymous"), YAML::Node());
            EXPECT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
        }
        return std::make_shared<AwsBackendClient>(login);
    }

    // Runs a full collection scan and waits for DONE, putting the query error into the failure
    // message if it ends otherwise.
    std::shared_ptr<AwsBackendClient> listed() {
        auto aws = backend();
        aws->query_zlcs();
        EXPECT_EQ(test::wait_for_query(*aws), DONE) << aws->get_query_error();
        return aws;
    }
};

TEST_F(AwsBackendTest, TilesFromStorageEqualTheFilesBytesAndPassTheirDigests) {
    const auto &made = published_collection(true);
    auto aws = listed();
    ASSERT_EQ(aws->get_collections().count(made.basename), 1u);
    EXPECT_EQ(aws->get_ssl_mode(), SSL_VERIFIED);
    auto request = test::load_and_take(*aws, made.basename, DONE);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->error_text(), "");
    const auto zls = aws->get_zls_metadata(made.basename);
    const auto iq = aws->get_iq_metadata(made.basename);
    ASSERT_FALSE(zls->empty());
    ASSERT_FALSE(iq->empty());
    for (const auto &record : *zls) {
        std::vector<uint8_t> bytes;
        aws->get_zls(made.basename, record, bytes);
        const std::string file = test::file_text(made.source / fmt::format("{}-{}.zls", made.basename, record->file));
        ASSERT_EQ(std::string(bytes.begin(), bytes.end()), file.substr(record->startByte, record->sizeBytes));
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(bytes.data(), bytes.size(), digest);
        EXPECT_FALSE(digest_differs(digest, record->digest.data()));
    }
    for (const auto &record : *iq) {
        std::vector<uint8_t> bytes;
        aws->get_iq(made.basename, record, bytes);
        const std::string file = test::file_text(made.source / fmt::format("{}-{}.iqs", made.basename, record->file));
        ASSERT_EQ(std::string(bytes.begin(), bytes.end()), file.substr(record->startByte, record->sizeBytes));
    }
    // A forgotten collection gives no bytes, and no crash, to a reader still holding a record.
    aws->forget_collection(made.basename);
    // The vector starts with one byte, so its emptiness after the call shows get_zls cleared it
    // for a forgotten collection.
    std::vector<uint8_t> bytes{1};
    aws->get_zls(made.basename, *zls->begin(), bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(AwsBackendTest, StorageAnswersAreCheckedAndRangesNameTheLastByte) {
    const auto &made = published_collection(false);
    put_item("ZLC", zlc_item(*made.metadata, made.basename, made.uuid));
    // A stub file server stands in for storage, serving the collection's files under the bucket
    // path; the endpoint override sends the backend's object reads to it.
    test::FileServerStub storage(made.source, "/" + environment->settings().data_bucket);
    CloudSettings settings = environment->settings();
    settings.s3_endpoint = fmt::format("http://127.0.0.1:{}", storage.port());
    auto aws = backend(&settings);
    aws->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*aws), DONE) << aws->get_query_error();
    test::load_and_take(*aws, made.basename, DONE);
    const auto record = *aws->get_zls_metadata(made.basename)->begin();
    std::vector<uint8_t> bytes;
    aws->get_zls(made.basename, record, bytes);
    ASSERT_EQ(bytes.size(), record->sizeBytes);
    // The Range header names the last byte inclusively: startByte 100 and sizeBytes 50 must give
    // "bytes=100-149".
    EXPECT_EQ(storage.requests().back().header("Range"),
              fmt::format("bytes={}-{}", record->startByte, record->startByte + record->sizeBytes - 1));

    // The key is the request path the stub sees; the file it names is read from the part after the
    // last slash.
    const std::string key = fmt::format("/{}/{}-{}.zls", settings.data_bucket, made.basename, record->file);
    const std::string whole = test::file_text(made.source / key.substr(key.rfind('/') + 1));
    const std::string tile = whole.substr(record->startByte, record->sizeBytes);
    // The Content-Range answers also end at stopByte - 1, inclusive, and give the whole object's
    // size after the slash.
    const std::string range = fmt::format("bytes {}-{}/{}", record->startByte, record->stopByte - 1, whole.size());
    // 256 << 20 is 268,435,456 bytes, a quarter gigabyte, far above the 64 MB growth limit checked
    // below.
    const unsigned long long huge = 256ULL << 20;
    // Each answer is wrong in one way, a missing key, a short or altered tile, an ignored range,
    // or an oversized or endless body, and each must leave the output empty.
    const struct {
        const char *what;
        test::StubResponse response;
    } cases[] = {
        {"no such key", {404, {}, "<Error><Code>NoSuchKey</Code></Error>"}},
        {"short", {206, {{"Content-Range", range}}, tile.substr(1)}},
        {"changed byte", {206, {{"Content-Range", range}}, "x" + tile.substr(1)}},
        {"range ignored: the whole object", {200, {}, whole}},
        {"range ignored: an object of a quarter gigabyte", {200, {}, whole, false, false, -1, huge}},
        {"a body that does not end", {206, {{"Content-Range", range}}, tile, false, false, -1, huge}},
        {"a body that does not end, no length", {206, {{"Content-Range", range}}, tile, false, false, -1, huge, true}},
        {"an error page that does not end",
         {500, {}, "<Error><Code>InternalError</Code></Error>", false, false, -1, huge}},
    };
    for (const auto &c : cases) {
        // The override answers only the tile's key; every other path returns nullopt and is served
        // by the stub's files.
        storage.set_override([&](const test::StubRequest &request) -> std::optional<test::StubResponse> {
            if (request.path == key)
                return c.response;
            return std::nullopt;
        });
        // The output starts with one byte, so emptiness shows the failed read cleared it rather
        // than leaving it untouched.
        std::vector<uint8_t> out{7};
        const double growth = test::peak_rss_growth_mb([&] { aws->get_zls(made.basename, record, out); });
        EXPECT_TRUE(out.empty()) << c.what;
        // Reading stops right after the tile's bytes, whatever the store sends.
        EXPECT_LT(growth, 64.0) << c.what;
    }
    // An empty override restores plain file serving once all the cases have run.
    storage.set_override({});
}

TEST_F(AwsBackendTest, AnIndexObjectLargerThanItsDescriptionAllowsIsRefusedAsItArrives) {
    const auto &made = published_collection(false);
    put_item("ZLC", zlc_item(*made.metadata, made.basename, made.uuid));
    test::FileServerStub storage(made.source, "/" + environment->settings().data_bucket);
    CloudSettings settings = environment->settings();
    settings.s3_endpoint = fmt::format("http://127.0.0.1:{}", storage.port());
    const std::string key = fmt::format("/{}/{}.zlm", settings.data_bucket, made.basename);
    const std::string zlm = test::file_text(made.source / (made.basename + ".zlm"));
    // The real index is under the size limit its description allows, so a refusal can only come
    // from the oversized stream the stub sends.
    ASSERT_LT(zlm.size(), max_zlm_bytes(*made.metadata).value());
    const unsigned long long huge = 256ULL << 20;
    const struct {
        const char *what;
        test::StubResponse response;
    } cases[] = {{"declared", {200, {}, zlm, false, false, -1, huge}},
                 {"no declared length", {200, {}, zlm, false, false, -1, huge, true}}};
    for (const auto &c : cases) {
        storage.set_override([&](const test::StubRequest &request) -> std::optional<test::StubResponse> {
            if (request.path == key)
                return c.response;
            return std::nullopt;
        });
        // A new backend per case makes each load read the index again instead of reusing the one
        // loaded in the previous case.
        auto aws = backend(&settings);
        aws->query_zlcs();
        ASSERT_EQ(test::wait_for_query(*aws), DONE) << aws->get_query_error();
        std::shared_ptr<CollectionROI> request;
        const double growth =
            test::peak_rss_growth_mb([&] { request = test::load_and_take(*aws, made.basename, FAILED); });
        ASSERT_TRUE(request) << c.what;
        EXPECT_THAT(request->error_text(), ::testing::HasSubstr("larger than its description allows")) << c.what;
        EXPECT_LT(growth, 64.0) << c.what;
    }
    storage.set_override({});
}

TEST_F(AwsBackendTest, TheScanPagesPastOneHundredItemsAndSkipsWhatItCannotUse) {
    const auto &made = published_collection(false);
    // 150 published collections, an old-version one and a malformed one.
    for (int i = 0; i < 150; ++i)
        put_item("ZLC", zlc_item(*made.metadata, fmt::format("{:032x}", i + 1), new_uuid_text()));
    put_item("ZLC", zlc_item(*made.metadata, fmt::format("{:032x}", 999), new_uuid_text(), 1));
    auto broken = zlc_item(*made.metadata, fmt::format("{:032x}", 998), new_uuid_text());
    // The broken item's metadata holds only a path-like basename, and the scan must drop it.
    broken["metadata"] = V::make_m({{"basename", V::make_s("../../x")}});
    put_item("ZLC", broken);
    auto aws = listed();
    const auto collections = aws->get_collections();
    EXPECT_EQ(collections.count(fmt::format("{:032x}", 1)), 1u);
    EXPECT_EQ(collections.count(fmt::format("{:032x}", 150)), 1u);
    EXPECT_EQ(collections.count(fmt::format("{:032x}", 999)), 0u);
    EXPECT_EQ(collections.count(fmt::format("{:032x}", 998)), 0u);
    // At least 151 because the suite's own collection and items written by other tests share the
    // table.
    EXPECT_GE(collections.size(), 151u);
}

TEST_F(AwsBackendTest, AFailedScanEndsInAnErrorWithItsMessage) {
    CloudSettings settings = environment->settings();
    // Local port 1 is used as the table endpoint, where the scan is expected to fail.
    settings.dynamodb_endpoint = "http://127.0.0.1:1";
    auto aws = backend(&settings);
    aws->query_zlcs();
    ASSERT_EQ(test::wait_for_query(*aws), FAILED);
    EXPECT_THAT(aws->get_query_error(), ::testing::StartsWith("Listing the cloud collections failed:\n"));
    // The message must carry the failure's own text after the fixed prefix, not just the prefix.
    EXPECT_GT(aws->get_query_error().size(), std::string("Listing the cloud collections failed:\n").size());
}

TEST_F(AwsBackendTest, AnIndexThatDiffersFromItsDigestFailsTheLoad) {
    const auto &made = published_collection(false);
    auto metadata = std::make_shared<ZLCMetadata>(*made.metadata);
    // The index is uploaded under this basename, so the backend fetches real bytes but compares
    // them with whatever hash the item names.
    const std::string other = "0123456789abcdef0123456789abcdef";
    const struct {
        const char *what;
        std::string hash;
    } cases[] = {{"another digest", std::string(64, 'a')}, {"not a digest", "abc"}, {"empty", ""}};
    const std::string zlm = test::file_text(made.source / (made.basename + ".zlm"));
    // The computed BLAKE3 hex of the real index is what the log line must report as the received
    // digest.
    const std::string computed = blake3_hex(zlm.data(), zlm.size());
    for (const auto &c : cases) {
        metadata->zlmHash = c.hash;
        // The index object of `other` is the real one; its description names another digest.
        const auto put = environment->s3()->put_object(environment->settings().data_bucket, other + ".zlm", zlm);
        ASSERT_TRUE(put) << put.get_error().type << ": " << put.get_error().message;
        put_item("ZLC", zlc_item(*metadata, other, "6a1d9c8e-1b2c-4d3e-8f40-5a6b7c8d9e0f"));
        // Listing afresh in each case makes the backend read the item just rewritten with the
        // case's hash.
        auto aws = listed();
        test::LogCapture log({"AwsBackend_" + aws->get_name()});
        auto request = test::load_and_take(*aws, other, FAILED);
        ASSERT_TRUE(request) << c.what;
        EXPECT_THAT(request->error_text(), ::testing::StartsWith("Hash mismatch for .zlm file.")) << c.what;
        // A failed load must leave no tile index behind, so asking for it throws out_of_range.
        EXPECT_THROW(aws->get_zls_metadata(other), std::out_of_range) << c.what;
        // The line names both digests: what came and what the description expects.
        EXPECT_EQ(log.count("error", fmt::format("Hash mismatch for {}.zlm during load_collection_worker. {} vs {}",
                                                 other, computed, c.hash)),
                  1)
            << c.what << "\n"
            << log.text();
    }
}

// Starting a query resets the count of changes not yet seen: only the query's end is one.
TEST_F(AwsBackendTest, StartingAQueryLeavesNoChangeToBeSeenUntilItEnds) {
    // Every table request blocks on the shared future, keeping the query RUNNING until release is
    // set, so its state can be read mid-run.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    test::StubHttpServer tables([released](const test::StubRequest &) {
        released.wait();
        return test::StubResponse{200, {}, R"({"Items":[],"Count":0,"ScannedCount":0})"};
    });
    CloudSettings settings = environment->settings();
    settings.dynamodb_endpoint = tables.endpoint();
    auto aws = backend(&settings);
    // Starting at -1 shows that get_query_state writes the count; it must read 0 while running and
    // 1 once the query ends.
    int changes = -1;
    aws->get_query_state(&changes); // whatever the construction left
    aws->query_zlcs();
    EXPECT_EQ(aws->get_query_state(&changes), RUNNING);
    EXPECT_EQ(changes, 0);
    release.set_value();
    EXPECT_EQ(test::wait_for_query(*aws), DONE) << aws->get_query_error();
    EXPECT_EQ(aws->get_query_state(&changes), DONE);
    EXPECT_EQ(changes, 1);
}

TEST_F(AwsBackendTest, CentralHashesComeFromTheRecordOfThatUuid) {
    const std::string id = "00112233445566778899aabbccddeeff";
    const std::string uuid = "11111111-2222-4333-8444-555555555555";
    // The first record pairs the id with the uuid and a hash; the second pairs another id with the
    // same uuid but has no hash.
    put_item(CENTRAL_COLLECTION_TABLE, {{"collection_id", V::make_s(id)},
                                        {"uuid", V::make_s(uuid)},
                                        {"plain_zlc_hash", V::make_s(std::string(64, 'b'))}});
    put_item(CENTRAL_COLLECTION_TABLE,
             {{"collection_id", V::make_s(std::string(31, '0') + "1")}, {"uuid", V::make_s(uuid)}});
    auto aws = backend();
    const struct {
        // Only the exact uuid and id pair yields the hash; an unknown uuid or id, the record
        // without a hash, a path-like id or a malformed uuid all yield an empty string.
        std::string uuid, id, expected;
    } cases[] = {{uuid, id, std::string(64, 'b')},
                 {"99999999-2222-4333-8444-555555555555", id, ""},
                 {uuid, "ffffffffffffffffffffffffffffffff", ""},
                 {uuid, std::string(31, '0') + "1", ""},
                 {uuid, "../" + id, ""},
                 {"not a uuid", id, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(aws->get_plain_zlc_hash(c.uuid, c.id), c.expected) << c.uuid << " " << c.id;
}

TEST_F(AwsBackendTest, TagsBecomeTableItemsAndStorageObjects) {
    const auto &made = published_collection(false);
    auto aws = backend();
    auto tag = test::make_tag("7b2d9c8e-1b2c-4d3e-8f40-5a6b7c8d9e0f", made.basename);
    tag->tag_bounds = zelvane_plugins::PortalBounds(1.5, 2.5, -3.25, 4.0, -10.0, 0.0);
    tag->comments.push_back(TagComment{"8c3d9c8e-1b2c-4d3e-8f40-5a6b7c8d9e0f", tag->uuid, 1, 2, "nice", "me"});
    // Saving as an external tag writes the "ExternalTag" table but must not add the tag to the
    // collection's tag list; only save_tag does.
    EXPECT_TRUE(aws->save_external_tag(tag));
    EXPECT_EQ(aws->get_tags(made.basename)->size(), 0u);
    EXPECT_TRUE(aws->save_tag(tag));
    EXPECT_EQ(aws->get_tags(made.basename)->size(), 1u);

    // Both tables must hold the same item: the collection id, the bounds with a frequency minimum
    // of -3.25, and the single comment.
    for (const char *table : {"Tag", "ExternalTag"}) {
        GetItemRequest get;
        get.table = table;
        get.key = {{"uuid", V::make_s(tag->uuid)}};
        const auto item = environment->dynamodb()->get_item(get);
        ASSERT_TRUE(item) << table;
        const auto &stored = item.get_result();
        EXPECT_EQ(stored.at("collect_id").as_string(), made.basename) << table;
        EXPECT_EQ(std::stod(stored.at("tag_bounds").as_map().at("freq").as_map().at("min").as_number()), -3.25);
        EXPECT_EQ(stored.at("comments").as_list().size(), 1u);
        EXPECT_EQ(stored.at("comments").as_list()[0].as_map().at("comment").as_string(), "nice");
    }
    // The tag object is keyed tags/<basename>/<uuid>.zlt in the tag bucket, and its body must
    // equal the tag's flatbuffer bytes.
    const auto object = environment->s3()->get_object(environment->settings().tag_bucket,
                                                      fmt::format("tags/{}/{}.zlt", made.basename, tag->uuid));
    ASSERT_TRUE(object) << object.get_error().message;
    const auto bytes = tag->tag_to_flatbuffer();
    EXPECT_EQ(object.get_result().body, std::string(bytes.begin(), bytes.end()));
}

TEST_F(AwsBackendTest, ATagThatCannotBeStoredIsReportedAndNotEntered) {
    const auto &made = published_collection(false);
    CloudSettings settings = environment->settings();
    // A bucket name that does not exist makes the object write fail, so both saves must report
    // false and no tag may be listed.
    settings.tag_bucket = "no-such-bucket";
    auto aws = backend(&settings);
    auto tag = test::make_tag("9c2d9c8e-1b2c-4d3e-8f40-5a6b7c8d9e0f", made.basename);
    EXPECT_FALSE(aws->save_external_tag(tag));
    EXPECT_FALSE(aws->save_tag(tag));
    EXPECT_EQ(aws->get_tags(made.basename)->size(), 0u);
}

TEST(AwsTagItem, CarriesTheTagsFieldsWithSixDecimalBounds) {
    auto tag = test::make_tag("7b2d9c8e-1b2c-4d3e-8f40-5a6b7c8d9e0f", "00112233445566778899aabbccddeeff");
    tag->tag_bounds = zelvane_plugins::PortalBounds(1.5, 2.5, -3.25, 4.0, -10.0, 0.0);
    tag->net_votes = -4;
    tag->up_votes = 18446744073709551615ULL;
    // The bounds are written as text with six decimals, so 1.5 becomes "1.500000"; the cases map
    // the constructor's arguments to time min, freq min, power min and power max.
    const auto item = AwsBackendClient::make_tag_item(*tag);
    const auto &bounds = item.at("tag_bounds").as_map();
    const struct {
        const char *axis, *end, *text;
    } cases[] = {{"time", "min", "1.500000"},
                 {"freq", "min", "-3.250000"},
                 {"power", "min", "-10.000000"},
                 {"power", "max", "0.000000"}};
    for (const auto &c : cases)
        EXPECT_EQ(bounds.at(c.axis).as_map().at(c.end).as_number(), c.text) << c.axis << " " << c.end;
    EXPECT_EQ(item.at("net_votes").as_number(), "-4");
    // The largest 64-bit unsigned value must come through as its exact digits.
    EXPECT_EQ(item.at("up_votes").as_number(), "18446744073709551615");
    EXPECT_EQ(item.at("primary_id").as_number(), "1");
    EXPECT_EQ(item.at("collect_id").as_string(), "00112233445566778899aabbccddeeff");
    // The item must have exactly 16 attributes.
    EXPECT_EQ(item.size(), 16u);
}

// The process-wide slot, with a backend whose login never ran: nothing here talks to the cloud.
class PublicBackendSlotTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_backend_loggers(); }
    // Releasing the slot after each test lets the next one start with it empty.
    void TearDown() override { release_public_backend(); }
    static std::shared_ptr<AwsBackendClient> make() {
        return std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>("Zelvane Public"));
    }
};

TEST_F(PublicBackendSlotTest, WaitersAreWokenWhenTheBackendIsPublished) {
    EXPECT_EQ(current_public_backend(), nullptr);
    EXPECT_EQ(current_central_hashes(), nullptr);
    // An empty slot makes a short wait time out with nullptr; the async waiter then blocks until
    // the publish below wakes it.
    EXPECT_EQ(wait_for_public_backend(std::chrono::milliseconds(20)), nullptr);
    auto waiter = std::async(std::launch::async, [] { return wait_for_public_backend(std::chrono::seconds(20)); });
    auto backend = make();
    publish_public_backend(backend);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), backend);
    // Publishing also makes the backend the source of central hashes.
    EXPECT_EQ(current_central_hashes(), backend);
}

TEST_F(PublicBackendSlotTest, AStopFlagEndsTheWait) {
    std::atomic<bool> stop{false};
    auto waiter =
        std::async(std::launch::async, [&] { return wait_for_public_backend(std::chrono::seconds(20), &stop); });
    // Setting the flag must end the 20 s wait within 5 s, and the waiter gets nullptr since
    // nothing was published.
    stop = true;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
}

TEST_F(PublicBackendSlotTest, AReplacedBackendStaysValidForItsHoldersAndReleaseEmptiesTheSlot) {
    auto first = make();
    publish_public_backend(first);
    // held is a shared reference taken from the slot, so replacing the published backend must not
    // destroy the first one while held exists.
    auto held = current_public_backend();
    std::weak_ptr<AwsBackendClient> first_weak = first;
    first.reset();
    publish_public_backend(make());
    EXPECT_NE(current_public_backend(), held);
    EXPECT_EQ(held->get_provider(), 2);
    held.reset();
    // Once held is dropped the first backend expires, showing that after the replacement the slot
    // kept no reference to it.
    EXPECT_TRUE(first_weak.expired());
    auto second = current_public_backend();
    release_public_backend();
    EXPECT_EQ(current_public_backend(), nullptr);
    // Releasing empties the slot and must also request a stop on the backend it held.
    EXPECT_TRUE(second->stop_is_requested());
}

TEST_F(PublicBackendSlotTest, TheLoginPageRequestIsTakenOnce) {
    // The request is a one-shot flag: false before any request, true once after
    // request_public_backend, then false again.
    EXPECT_FALSE(take_public_backend_request());
    request_public_backend();
    EXPECT_TRUE(take_public_backend_request());
    EXPECT_FALSE(take_public_backend_request());
}

TEST(AwsBackendConstruction, AnyOtherLoginIsADeveloperError) {
    test::ensure_backend_loggers();
    try {
        // The constructor accepts only an anonymous authenticator; a local one must throw
        // runtime_error with this exact message.
        AwsBackendClient client(std::make_shared<LocalAuthenticator>("disk"));
        FAIL() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "DEVELOPER ERROR. Anonymous authenticator cast failed");
    }
}

} // namespace
} // namespace zelvane
