// The collection's key set-up, key read-back and items, against the table emulator and in local-only work.
#include "zelvane/server/engine/collection_records.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/engine_file_names.h"

#include "support/cloud_test_environment.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A description with its own basename, as the job makes it.
std::shared_ptr<ZLCMetadata> description(const std::string &md5, const std::string &uuid) {
    // Only the md5 and uuid vary between calls, and AnItemThatExistsGivesItsKeyAndUuidToTheNewRun
    // relies on two descriptions with the same md5 but different uuids reaching the same item.
    auto collection =
        make_zlc_metadata({{"a.raw", md5}}, false, false, false, 0, 64, 32, TileSize{1024, 1024}, 16e6, 0.032768);
    collection->uuid = uuid;
    collection->version = "2.3.0";
    return collection;
}

// Deterministic generator: key byte i is seed+i for 32 bytes and IV byte i is seed*3+i for 16
// bytes, so seed 2 gives key 2..33 and IV 6..21; distinct seeds let a test tell which run's key
// survived.
KeyGenerator fixed_key(uint8_t seed) {
    return [seed](uint8_t *key, uint8_t *iv) {
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<uint8_t>(seed + i);
        for (int i = 0; i < 16; ++i)
            iv[i] = static_cast<uint8_t>(seed * 3 + i);
        return true;
    };
}

class CollectionRecordsTest : public test::CloudSuite<CollectionRecordsTest> {
protected:
    // The collection table, keyed by collection_id, is created once per suite and only when an
    // environment was started.
    static void SetUpTestSuite() {
        start({false, true});
        if (environment)
            environment->create_table(COLLECTION_TABLE, "collection_id");
    }
    void SetUp() override {
        test::CloudSuite<CollectionRecordsTest>::SetUp();
        test::ensure_engine_loggers();
    }

    // Members are initialized before SetUp runs, so the comma expression makes sure the Engine
    // loggers exist before get_logger looks one up.
    std::shared_ptr<spdlog::logger> logger_ = (test::ensure_engine_loggers(), get_logger("Engine"));
    test::TempDir dir_;
};

// With a table client, the set-up logs the save, writes a .uuid file holding the uuid, leaves a
// checkpoint at CHECKPOINT_KEY_CREATED and writes a description that opens with the new key, but
// no .key file.
TEST_F(CollectionRecordsTest, AKeySetUpStoresTheItemTheFilesAndAReadBackRestoresTheKey) {
    test::LogCapture log({"Engine"});
    const CollectionRecords records(environment->dynamodb(), logger_, fixed_key(1));
    auto collection = description(std::string(32, '1'), "11111111-2222-4333-8444-555555555555");
    records.gen_and_save_encryption_key(collection, dir_.path().string(), collection->basename);
    EXPECT_TRUE(log.contains("Saved .zlc details to DynamoDB"));
    EXPECT_EQ(test::read_file_bytes(dir_ / (collection->basename + ".uuid")), collection->uuid);
    std::vector<uint8_t> buffer;
    const auto *root = read_checkpoint(dir_.path().string(), collection, buffer, logger_);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->stage(), CHECKPOINT_KEY_CREATED);
    EXPECT_TRUE(load_zlc_file(zlc_path(dir_.path().string(), collection->basename), logger_, collection->encryption_key,
                              collection->encryption_iv));
    EXPECT_FALSE(fs::exists(dir_ / (collection->basename + ".key"))) << "with a login the key is only in the item";

    std::string uuid;
    CollectionKey key{};
    CollectionIV iv{};
    // The read-back takes the uuid from the .uuid file and restores the uuid, key and IV stored
    // for it.
    ASSERT_TRUE(records.load_existing_encryption_key(uuid, key, iv, dir_.path().string(), collection->basename));
    EXPECT_EQ(uuid, collection->uuid);
    EXPECT_EQ(key, collection->encryption_key);
    EXPECT_EQ(iv, collection->encryption_iv);
    // Neither key nor IV ever reaches a log line.
    EXPECT_FALSE(log.contains(digest_to_hex(key.data())));
    EXPECT_FALSE(log.contains(bytes16_to_hex(iv.data())));
}

// A second run with another generator and uuid, working in a fresh folder, must find the existing
// item and take its key and uuid instead of its own.
TEST_F(CollectionRecordsTest, AnItemThatExistsGivesItsKeyAndUuidToTheNewRun) {
    const CollectionRecords first(environment->dynamodb(), logger_, fixed_key(2));
    auto collection = description(std::string(32, '2'), "22222222-2222-4333-8444-555555555555");
    first.gen_and_save_encryption_key(collection, dir_.path().string(), collection->basename);

    // A run that lost its files starts the key set-up again with another key and uuid.
    test::TempDir other;
    test::LogCapture log({"Engine"});
    const CollectionRecords second(environment->dynamodb(), logger_, fixed_key(9));
    auto again = description(std::string(32, '2'), "99999999-2222-4333-8444-555555555555");
    second.gen_and_save_encryption_key(again, other.path().string(), again->basename);
    EXPECT_TRUE(log.contains("already exists in DynamoDB"));
    EXPECT_EQ(again->encryption_key, collection->encryption_key);
    EXPECT_EQ(again->uuid, collection->uuid);
    // The new folder's .uuid file holds the stored uuid, not the one this run's description
    // started with.
    EXPECT_EQ(test::read_file_bytes(other / (again->basename + ".uuid")), collection->uuid);
    EXPECT_TRUE(load_zlc_file(zlc_path(other.path().string(), again->basename), logger_, collection->encryption_key,
                              collection->encryption_iv))
        << "the description is encrypted with the stored key";
}

TEST_F(CollectionRecordsTest, AUuidFileOfAnotherItemOfTheCollectionGivesNoKey) {
    const CollectionRecords records(environment->dynamodb(), logger_, fixed_key(6));
    auto collection = description(std::string(32, '6'), "66666666-2222-4333-8444-555555555555");
    records.gen_and_save_encryption_key(collection, dir_.path().string(), collection->basename);
    // The table holds one item per collection id; a uuid file naming another uuid belongs to an item that is gone.
    test::write_file_bytes(dir_ / (collection->basename + ".uuid"), "77777777-2222-4333-8444-555555555555");
    test::LogCapture log({"Engine"});
    std::string uuid = "untouched";
    CollectionKey key{};
    CollectionIV iv{};
    try {
        records.load_existing_encryption_key(uuid, key, iv, dir_.path().string(), collection->basename);
        ADD_FAILURE() << "the item of another uuid gave its key";
    } catch (const std::runtime_error &error) {
        // The failure throws rather than returning false, unlike the missing-file case below.
        EXPECT_STREQ(error.what(), "Failed to get existing .zlc details from DynamoDB: not found");
    }
    // The log names the uuid read from the file, so the lookup used the file's text.
    EXPECT_TRUE(log.contains("GetItem 77777777-2222-4333-8444-555555555555 from LocalCollectionsDebug failed: item "
                             "not found"));
    // A failed read-back leaves the uuid and key outputs as they were.
    EXPECT_EQ(uuid, "untouched");
    EXPECT_EQ(key, CollectionKey{});
}

TEST_F(CollectionRecordsTest, ReadBacksAndPutsThatCannotSucceedSayWhy) {
    const CollectionRecords records(environment->dynamodb(), logger_, fixed_key(3));
    test::LogCapture log({"Engine"});
    std::string uuid = "untouched";
    CollectionKey key{};
    CollectionIV iv{};
    const std::string id = description(std::string(32, '3'), "")->basename;
    // A missing .uuid file is the only case here that returns false instead of throwing, and it
    // logs why.
    EXPECT_FALSE(records.load_existing_encryption_key(uuid, key, iv, dir_.path().string(), id));
    EXPECT_TRUE(log.contains("UUID file does not exist"));
    EXPECT_EQ(uuid, "untouched");

    // A uuid file whose item does not exist, and one whose text is no uuid.
    test::write_file_bytes(dir_ / (id + ".uuid"), "33333333-2222-4333-8444-555555555555");
    try {
        records.load_existing_encryption_key(uuid, key, iv, dir_.path().string(), id);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Failed to get existing .zlc details from DynamoDB: not found");
    }
    test::write_file_bytes(dir_ / (id + ".uuid"), "../../etc");
    // Text that is not a uuid is refused with an error as well.
    EXPECT_THROW(records.load_existing_encryption_key(uuid, key, iv, dir_.path().string(), id), std::runtime_error);

    // A final put with no first item replaces nothing.
    auto lonely = description(std::string(32, '4'), "44444444-2222-4333-8444-555555555555");
    try {
        // The final record is a conditional put, so with no first item it fails and is reported as
        // a finalize error.
        records.record_finished_collection(*lonely, lonely->basename);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Failed to save .zlc details to DynamoDB in finalize");
    }
    EXPECT_TRUE(log.contains("during finalize: Conditional check failed"));
    GetItemRequest get{COLLECTION_TABLE, {{"collection_id", AttributeValue::make_s(lonely->basename)}}, true};
    // The failed put must leave no item under the basename.
    EXPECT_TRUE(environment->dynamodb()->get_item(get).get_result().empty());
}

TEST_F(CollectionRecordsTest, APutRefusedForAnotherReasonEndsTheKeySetUpBeforeTheUuidFile) {
    // A table service that cannot be reached refuses the put for a reason other than an existing item.
    CloudSettings settings = environment->settings();
    test::LogCapture log({"Engine"});
    // Port 1 on the loopback address and a single attempt make the put fail quickly, with no
    // retries.
    settings.dynamodb_endpoint = "http://127.0.0.1:1";
    settings.max_attempts = 1;
    const CollectionRecords records(
        std::make_shared<DynamoDbClient>(settings,
                                         std::make_shared<StaticCredentialsProvider>(AwsCredentials{"K", "S", ""})),
        logger_, fixed_key(5));
    auto collection = description(std::string(32, '5'), "55555555-2222-4333-8444-555555555555");
    try {
        records.gen_and_save_encryption_key(collection, dir_.path().string(), collection->basename);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Failed to save .zlc details to DynamoDB");
    }
    // The log names the basename and the table, while the thrown message stays generic.
    EXPECT_TRUE(log.contains("Failed to put " + collection->basename + " in LocalCollectionsDebug"));
    // No .uuid file exists afterwards, so that file is written only after the put succeeds.
    EXPECT_FALSE(fs::exists(dir_ / (collection->basename + ".uuid")));
}

TEST(CollectionRecordsLocal, WithoutALoginTheKeyStaysInThePrepFolderAndTheRecordIsSkipped) {
    test::ensure_engine_loggers();
    const auto logger = get_logger("Engine");
    test::TempDir dir;
    test::LogCapture log({"Engine"});
    // A null table client stands for local-only work: the key goes to a .key file in the folder
    // and the table is never touched.
    const CollectionRecords records(nullptr, logger, fixed_key(6));
    auto collection = description(std::string(32, '6'), "66666666-2222-4333-8444-555555555555");
    // A job id other than the description's basename is refused before anything is saved.
    EXPECT_THROW(records.gen_and_save_encryption_key(collection, dir.path().string(), std::string(32, 'f')),
                 std::runtime_error)
        << "the job's id and the description's basename must agree";
    records.gen_and_save_encryption_key(collection, dir.path().string(), collection->basename);
    const auto key_file = dir / (collection->basename + ".key");
    ASSERT_TRUE(fs::exists(key_file));
    // The key file must have no group or others permission bits.
    EXPECT_EQ(fs::status(key_file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    std::string uuid;
    CollectionKey key{};
    CollectionIV iv{};
    ASSERT_TRUE(records.load_existing_encryption_key(uuid, key, iv, dir.path().string(), collection->basename));
    EXPECT_EQ(key, collection->encryption_key);
    EXPECT_EQ(uuid, collection->uuid);
    // Finishing without a client does not throw; it only logs that the collection is not recorded.
    EXPECT_NO_THROW(records.record_finished_collection(*collection, collection->basename));
    EXPECT_TRUE(log.contains("is not recorded in LocalCollectionsDebug"));
    // A key generator that fails ends the set-up before anything is written.
    const CollectionRecords broken(nullptr, logger, [](uint8_t *, uint8_t *) { return false; });
    test::TempDir empty;
    auto other = description(std::string(32, '7'), "77777777-2222-4333-8444-555555555555");
    EXPECT_THROW(broken.gen_and_save_encryption_key(other, empty.path().string(), other->basename), std::runtime_error);
    // The failing generator leaves the folder empty, so no file is written before the key exists.
    EXPECT_TRUE(fs::is_empty(empty.path()));
    // Without the key file the read-back cannot go on and says what to do.
    fs::remove(key_file);
    try {
        records.load_existing_encryption_key(uuid, key, iv, dir.path().string(), collection->basename);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        // Only the hint in the message is checked, not its full text.
        EXPECT_THAT(error.what(), HasSubstr("Force Clean"));
    }
}

} // namespace
} // namespace zelvane
