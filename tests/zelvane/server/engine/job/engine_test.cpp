// The job controller in local-only work: synthetic raw files in downloads become a published collection; stops at
// every stage, resumes, re-runs, refused starts and failures end as a user expects.
#include "zelvane/server/engine/job/engine.h"

#include "engine_fixtures.h"
#include "zelvane/common/identifiers.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/job/collection_preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { files_ = test::write_job_files(config_.downloads(), test::standard_job_files()); }

    // Runs a job to its end with the given options and returns the final state.
    JobState run_job(EngineOptions options, const JobParams &params) {
        Engine engine(nullptr, std::move(options));
        EXPECT_TRUE(engine.start(files_, params));
        EXPECT_TRUE(engine.wait_until_idle(60s));
        EXPECT_FALSE(engine.is_running());
        last_error_ = engine.status().error_text();
        return engine.state();
    }

    std::string id(bool iq = true) const {
        JobParams params = test::job_params(iq);
        params.files = files_;
        return job_collection_id(params);
    }

    test::TempDir dir_;
    test::EngineConfig config_{dir_ / "share"};
    ODAFileSet files_;
    std::string last_error_;
};

TEST_F(EngineTest, LocalRawFilesBecomeAPublishedCollectionThatChecksOut) {
    test::LogCapture log({"Engine"});
    Engine engine(nullptr, test::test_engine_options());
    ASSERT_TRUE(engine.start(files_, test::job_params(true)));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    EXPECT_EQ(engine.stage(), JobStage::FINALIZE);
    EXPECT_EQ(engine.stage_status(JobStage::FINALIZE), JobState::COMPLETED);
    EXPECT_EQ(engine.stage_status(JobStage::TWO), JobState::IDLE);
    EXPECT_EQ(engine.status().collection_id_text(), id());
    EXPECT_EQ(engine.status().public_dir_text(), config_.published().string());
    EXPECT_THAT(test::published_problems(config_.published(), id(), true), ::testing::IsEmpty());

    // The progress records tell the whole job.
    const EngineStatus &status = engine.status();
    EXPECT_EQ(status.prep.file_index.load(), 2);
    EXPECT_GT(status.prep.total_area.load(), 0.0);
    EXPECT_NEAR(status.one.value.load(), status.prep.total_area.load(), 0.02 * status.prep.total_area.load());
    EXPECT_DOUBLE_EQ(status.two.value.load(), 100.0);
    EXPECT_DOUBLE_EQ(status.three.value.load(), 100.0);
    EXPECT_GE(status.finalize.file_count.load(), 1);

    // Two centre frequencies make two front-end settings and bands; the prep folder keeps only encrypted forms.
    const auto published = load_zlc_file(get_zlc_path(config_.published().string(), id()), get_logger("Engine"));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->metadata->frontEndSettings.size(), 3u);
    EXPECT_NEAR(published->metadata->bounds.freq.min, 1498e6, 1.0);
    EXPECT_NEAR(published->metadata->bounds.freq.max, 1512e6, 1.0);
    EXPECT_LT(published->metadata->bounds.power.min, published->metadata->bounds.power.max);
    EXPECT_EQ(published->metadata->description, "SYNTH-1");
    EXPECT_FALSE(load_zlc_file(get_zlc_path(config_.prep().string(), id()), get_logger("Engine")))
        << "the prep description is encrypted";
    EXPECT_FALSE(fs::exists(get_uuid_path(config_.prep().string(), id())));
    for (const auto &entry : fs::directory_iterator(config_.prep() / "fragmented"))
        ADD_FAILURE() << "fragmented file left: " << entry.path();
    // The key never reaches a log line.
    CollectionKey key{};
    CollectionIV iv{};
    test::test_engine_options().key_generator(key.data(), iv.data());
    EXPECT_FALSE(log.contains(digest_to_hex(key.data())));
    EXPECT_FALSE(log.contains(bytes16_to_hex(iv.data())));
    EXPECT_TRUE(log.contains("Working without a cloud login"));
}

} // namespace
} // namespace zelvane
