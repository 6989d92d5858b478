// The job controller with a cloud login, against the table emulator: the job's progress items, the collection's item
// with its key, and the final record whose plain hash names the published description.
#include "zelvane/server/engine/job/engine.h"

#include "engine_fixtures.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/server/engine/collection_records.h"
#include "zelvane/server/engine/job/collection_preparation.h"
#include "zelvane/server/engine/job_progress_item.h"

#include "support/cloud_test_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineCloudTest : public test::CloudSuite<EngineCloudTest> {
protected:
    static void SetUpTestSuite() {
        start({false, true});
        if (!environment)
            return;
        environment->create_table(COLLECTION_TABLE, "collection_id");
        environment->create_table(PROGRESS_TABLE, "uuid");
    }

    void SetUp() override {
        test::CloudSuite<EngineCloudTest>::SetUp();
        files_ = test::write_job_files(config_.downloads(), test::standard_job_files());
    }

    AttributeMap get(const std::string &table, const std::string &key, const std::string &value) const {
        GetItemRequest request;
        request.table = table;
        request.key = {{key, AttributeValue::make_s(value)}};
        request.consistent_read = true;
        const auto outcome = environment->dynamodb()->get_item(request);
        EXPECT_TRUE(outcome.is_success()) << outcome.get_error().message;
        return outcome.is_success() ? outcome.get_result() : AttributeMap{};
    }

    test::MemoryTempDir dir_;
    test::EngineConfig config_{dir_ / "share"};
    ODAFileSet files_;
};

TEST_F(EngineCloudTest, AJobWithALoginRecordsItsProgressAndItsCollection) {
    const auto login = environment->logged_in();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> items; // state, stage as read back after each write
    AttributeMap last_params;
    EngineOptions options = test::test_engine_options();
    Engine *engine_seen = nullptr;
    options.on_progress_item = [&] {
        std::string uuid;
        {
            std::lock_guard lock(engine_seen->status().mutex);
            uuid = engine_seen->status().job_params.uuid;
        }
        const AttributeMap item = get(PROGRESS_TABLE, "uuid", uuid);
        std::lock_guard lock(mutex);
        items.emplace_back(item.at("state").as_string(), item.at("stage").as_string());
        last_params = item.at("job_params").as_map();
    };
    Engine engine(login, options);
    engine_seen = &engine;
    ASSERT_TRUE(engine.start(files_, test::job_params(true)));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();

    // Ten items for a job with one download pass, the first still carrying the stage the Engine was built with.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"RUNNING", "DOWNLOAD"}, {"RUNNING", "PREP"},      {"RUNNING", "DOWNLOAD"}, {"RUNNING", "DOWNLOAD"},
        {"RUNNING", "PREP"},     {"RUNNING", "ONE"},       {"RUNNING", "TWO"},      {"RUNNING", "THREE"},
        {"RUNNING", "FINALIZE"}, {"COMPLETED", "FINALIZE"}};
    EXPECT_EQ(items, expected);
    // The table keeps numbers in its own form; the text sent is checked where the item is built.
    EXPECT_DOUBLE_EQ(std::stod(last_params.at("desired_bin_size").as_number()), 20000.0);
    EXPECT_EQ(last_params.at("limit_num_ffts").as_number(), "0");
    EXPECT_FALSE(last_params.at("force_clean").as_bool());
    EXPECT_TRUE(last_params.at("enable_iq").as_bool());
    const AttributeList &files = last_params.at("files").as_list();
    ASSERT_EQ(files.size(), 3u);
    auto file = files_.begin();
    for (const AttributeValue &entry : files) {
        EXPECT_EQ(entry.as_map().at("download_link").as_string(), (*file)->download_link);
        EXPECT_EQ(entry.as_map().at("md5_sum").as_string(), (*file)->md5_sum);
        ++file;
    }

    // The collection's item holds its key and, once published, the hash of the description in clear.
    const std::string id = engine.status().collection_id_text();
    EXPECT_THAT(test::published_problems(config_.published(), id, true), ::testing::IsEmpty());
    const AttributeMap item = get(COLLECTION_TABLE, "collection_id", id);
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(item.at("uuid").as_string(), test::read_file_bytes(config_.published() / (id + ".uuid")));
    EXPECT_EQ(item.at("plain_zlc_hash").as_string(), blake3_file_hex((config_.published() / (id + ".zlc")).string()));
    CollectionKey key{};
    CollectionIV iv{};
    test::test_engine_options().key_generator(key.data(), iv.data());
    EXPECT_EQ(item.at("metadata").as_map().at("encryption_key").as_string(), digest_to_hex(key.data()));
    EXPECT_EQ(item.at("metadata").as_map().at("zlmHash").as_string(),
              blake3_file_hex((config_.published() / (id + ".zlm")).string()));
    // With a login the key lives only in the item.
    EXPECT_FALSE(fs::exists(config_.prep() / (id + ".key")));

    // A stopped job with a login reads its key back from the item and still publishes the same files.
    const auto published = test::folder_bytes(config_.published());
    fs::remove_all(config_.published());
    fs::remove_all(config_.prep());
    {
        EngineOptions stopping = test::test_engine_options();
        Engine *seen = nullptr;
        stopping.on_stage = [&](JobStage stage) {
            if (stage == JobStage::THREE)
                seen->request_stop(StopReason::USER_REQUEST);
        };
        // The item of the earlier run exists: the key set-up takes its key and uuid.
        Engine stopped(login, stopping);
        seen = &stopped;
        ASSERT_TRUE(stopped.start(files_, test::job_params(true)));
        ASSERT_TRUE(stopped.wait_until_idle(60s));
        EXPECT_EQ(stopped.state(), JobState::STOPPED);
    }
    Engine resumed(login, test::test_engine_options());
    ASSERT_TRUE(resumed.start(files_, test::job_params(true)));
    ASSERT_TRUE(resumed.wait_until_idle(60s));
    EXPECT_EQ(resumed.state(), JobState::COMPLETED) << resumed.status().error_text();
    EXPECT_EQ(test::folder_bytes(config_.published()), published);
}

TEST_F(EngineCloudTest, ForceCleanOfAPublishedJobWithALoginBuildsItAgainUnderItsItem) {
    const auto login = environment->logged_in();
    {
        Engine engine(login, test::test_engine_options());
        ASSERT_TRUE(engine.start(files_, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    }
    JobParams params = test::job_params(false);
    params.files = files_;
    const std::string id = job_collection_id(params);
    const auto published = test::folder_bytes(config_.published());
    const AttributeMap before = get(COLLECTION_TABLE, "collection_id", id);
    ASSERT_FALSE(before.empty());
    fs::remove(get_zls_path(config_.published().string(), id, 0, false));

    // The clean run would make another key and uuid; the collection's item keeps its own.
    EngineOptions options = test::test_engine_options();
    options.new_collection_uuid = [] { return std::string("12345678-9abc-4def-8123-456789abcdef"); };
    options.key_generator = [](uint8_t *key, uint8_t *iv) {
        std::fill(key, key + 32, uint8_t{0x5a});
        std::fill(iv, iv + 16, uint8_t{0xa5});
        return true;
    };
    params.force_clean = true;
    test::LogCapture log({"Engine"});
    Engine engine(login, options);
    ASSERT_TRUE(engine.start(files_, params));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    EXPECT_TRUE(log.contains("already exists in DynamoDB")) << log.text();
    EXPECT_EQ(test::folder_bytes(config_.published()), published);
    const AttributeMap after = get(COLLECTION_TABLE, "collection_id", id);
    EXPECT_EQ(after.at("uuid").as_string(), before.at("uuid").as_string());
    EXPECT_EQ(after.at("metadata").as_map().at("encryption_key").as_string(),
              before.at("metadata").as_map().at("encryption_key").as_string());
    EXPECT_EQ(after.at("plain_zlc_hash").as_string(), blake3_file_hex(get_zlc_path(config_.published().string(), id)));
}

} // namespace
} // namespace zelvane
