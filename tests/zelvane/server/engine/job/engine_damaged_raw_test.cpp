// Raw files damaged at their source or while a job runs: the job fails with a text that names the file, or leaves the
// lost data out visibly and completes, and the Engine runs the next job.
#include "zelvane/server/engine/job/engine.h"

#include "engine_fixtures.h"
#include "zelvane/server/engine/job/collection_preparation.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The local check of the raw files, then once `spoil`: a file that changes after it passed its check.
class SpoilingFetcher : public RawFileFetcher {
public:
    explicit SpoilingFetcher(std::function<void()> spoil) : spoil_(std::move(spoil)) {}
    int fetch(const FetchContext &context) override {
        const int result = LocalRawFiles().fetch(context);
        if (spoil_) {
            spoil_();
            spoil_ = nullptr;
        }
        return result;
    }

private:
    std::function<void()> spoil_;
};

class EngineDamagedRawTest : public ::testing::Test {
protected:
    // Writes the standard files, the middle one with a damaged header at `damaged_block` (-1 none) and `truncate_bytes`
    // cut off its end, the last one with `last_truncate_bytes` cut off, and returns their catalogue entries, whose MD5
    // sums are those of the files as written.
    ODAFileSet write_files(int damaged_block = -1, int64_t truncate_bytes = 0, int64_t last_truncate_bytes = 0) {
        fs::create_directories(config_.downloads());
        uint64_t index = 0;
        for (const test::JobFile &file : files_) {
            const test::SyntheticGuppiWriter writer(test::job_file_config(file, index, 8192));
            auto blocks = writer.contiguous_blocks(file.first_sample, file.blocks);
            const bool middle = index == 1;
            const bool last = index++ == 2;
            if (middle && damaged_block >= 0) {
                blocks.at(static_cast<size_t>(damaged_block)).damaged_header = true;
            }
            writer.write_file(config_.downloads() / file.name, blocks,
                              middle ? truncate_bytes : (last ? last_truncate_bytes : 0));
        }
        return test::job_file_entries(config_.downloads(), files_);
    }

    // Data files of the collection published in public.
    int64_t published_data_files(const std::string &collection_id) const {
        int64_t count = 0;
        while (fs::exists(
            get_zls_path(config_.published().string(), collection_id, static_cast<uint64_t>(count), false))) {
            ++count;
        }
        return count;
    }

    fs::path raw(size_t i) const { return config_.downloads() / files_.at(i).name; }

    std::string id(const ODAFileSet &entries) const {
        JobParams params = test::job_params(false);
        params.files = entries;
        return job_collection_id(params);
    }

    test::MemoryTempDir dir_;
    test::EngineConfig config_{dir_ / "share"};
    const std::vector<test::JobFile> files_ = test::standard_job_files();
};

TEST_F(EngineDamagedRawTest, AnUnreadableRawFileFailsTheJobAndTheNextJobPublishes) {
    struct Case {
        const char *name;
        bool after_check;   // spoiled right after the download check, else as stage one begins
        size_t file;        // the file spoiled
        int64_t keep_bytes; // bytes it keeps; -1 removes it
        JobStage stage;     // where the job fails
        std::string text;   // in the user's message
    };
    const Case cases[] = {
        {"cut inside its first header after the check", true, 1, 100, JobStage::PREP,
         "The error was: Failed to read block during initialize_zlc_metadata(): raw file " + raw(1).string() +
             " has a damaged header"},
        {"gone after the check", true, 2, -1, JobStage::PREP,
         "The error was: Failed to read block during initialize_zlc_metadata(): raw file " + raw(2).string() +
             " cannot be opened"},
        {"cut inside its first header as stage one begins", false, 1, 100, JobStage::ONE,
         "The error was: Failed to read first header! " + raw(1).string()},
        {"first file gone as stage one begins", false, 0, -1, JobStage::ONE,
         "The error was: Failed to read first header! " + raw(0).string()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_.prep());
        fs::remove_all(config_.published());
        const ODAFileSet entries = write_files();
        const auto spoil = [this, &c] {
            if (c.keep_bytes < 0) {
                fs::remove(raw(c.file));
            } else {
                fs::resize_file(raw(c.file), static_cast<uintmax_t>(c.keep_bytes));
            }
        };
        EngineOptions options = test::test_engine_options();
        options.fetcher = std::make_shared<SpoilingFetcher>(c.after_check ? spoil : std::function<void()>{});
        bool spoiled = c.after_check;
        options.on_stage = [&](JobStage stage) {
            if (stage == JobStage::ONE && !spoiled) {
                spoiled = true;
                spoil();
            }
        };
        test::LogCapture log({"Engine", "Stage1", "GupRead"});
        Engine engine(nullptr, options);

        ASSERT_TRUE(engine.start(entries, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        EXPECT_EQ(engine.state(), JobState::FAILED);
        EXPECT_EQ(engine.stage(), c.stage);
        EXPECT_THAT(engine.status().error_text(), HasSubstr(c.text));
        EXPECT_GE(log.count("error", raw(c.file).string()), 1) << "the log names the file";
        EXPECT_FALSE(engine.is_running());

        // The files restored, the same Engine runs the job again and publishes a sound collection.
        EXPECT_EQ(id(write_files()), id(entries)) << "the same files again";
        ASSERT_TRUE(engine.start(entries, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        EXPECT_EQ(engine.state(), JobState::COMPLETED);
        EXPECT_EQ(test::published_problems(config_.published(), id(entries), false), std::vector<std::string>{});
    }
}

TEST_F(EngineDamagedRawTest, DataMissingAtTheSourceIsLeftOutVisiblyAndTheJobCompletes) {
    // The archive's own copy is damaged, so its MD5 sum matches: what can be read is worth a collection.
    struct Case {
        const char *name;
        int damaged_block;
        int64_t truncate_bytes;
        std::string line;
        int64_t lost_block;  // the first block left out
        const char *problem; // as the job's message says it
    };
    const Case cases[] = {
        {"damaged header in the middle", 2, 0, ": damaged header at block 2", 2, "has a damaged header"},
        {"last block cut short", -1, 1000, ": truncated data at block 3", 3, "has samples past the end of the file"},
    };
    const test::SyntheticGuppiWriter writer(test::job_file_config(files_[1], 1, 8192));
    const auto block = static_cast<int64_t>(writer.header_bytes(0).size()) + writer.block_bytes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_.prep());
        fs::remove_all(config_.published());
        const ODAFileSet entries = write_files(c.damaged_block, c.truncate_bytes);
        test::LogCapture log({"Engine", "Stage1", "GupRead"});
        Engine engine(nullptr, test::test_engine_options());

        ASSERT_TRUE(engine.start(entries, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        EXPECT_EQ(engine.state(), JobState::COMPLETED);
        EXPECT_EQ(log.count("error", "Raw file " + raw(1).string() + c.line), 1) << log.text();
        EXPECT_TRUE(log.contains("the rest of the file is left out"));
        EXPECT_EQ(test::published_problems(config_.published(), id(entries), false), std::vector<std::string>{});
        // The user learns it from the job's status, once, without a failure.
        const std::string status = engine.status().error_text();
        const auto lost_at = c.lost_block * block;
        EXPECT_THAT(status, HasSubstr(fmt::format("{} {} at block {} (byte {}): the rest of the file, {} bytes, was "
                                                  "left out.",
                                                  raw(1).string(), c.problem, c.lost_block, lost_at,
                                                  static_cast<int64_t>(fs::file_size(raw(1))) - lost_at)));
        EXPECT_THAT(status, HasSubstr("run the job again with Force Clean"));
        EXPECT_THAT(status, ::testing::Not(HasSubstr("An error occurred")));
        EXPECT_EQ(status.find(raw(1).string()), status.rfind(raw(1).string())) << status;
    }
}

TEST_F(EngineDamagedRawTest, DataDamagedLocallyDuringStageOneIsToldAndForceCleanBuildsTheCollectionAgain) {
    const ODAFileSet entries = write_files();
    {
        Engine engine(nullptr, test::test_engine_options());
        ASSERT_TRUE(engine.start(entries, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
        EXPECT_EQ(engine.status().error_text(), "");
    }
    const auto intact = test::folder_bytes(config_.published());
    fs::remove_all(config_.prep());
    fs::remove_all(config_.published());

    // The middle file passes its check, then a header inside it is damaged as stage one begins.
    EngineOptions options = test::test_engine_options();
    options.on_stage = [this](JobStage stage) {
        if (stage == JobStage::ONE)
            write_files(2);
    };
    struct Run {
        const char *name;
        EngineOptions options;
        bool force_clean;
        bool restored; // the middle file as the catalogue has it
        std::string status;
        bool intact; // the published collection is the one the intact files make
    };
    const Run runs[] = {
        {"damaged during the job", options, false, false, raw(1).string() + " has a damaged header at block 2", false},
        {"repaired, without Force Clean", test::test_engine_options(), false, true,
         raw(1).string() + " can be read now, but the collection was built without what was left out and still lacks "
                           "it. Run the job again with Force Clean to build the collection again with it.",
         false},
        {"repaired, with Force Clean", test::test_engine_options(), true, true, "", true},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        if (run.restored)
            write_files();
        test::LogCapture log({"Engine"});
        Engine engine(nullptr, run.options);
        JobParams params = test::job_params(false);
        params.force_clean = run.force_clean;
        ASSERT_TRUE(engine.start(entries, params));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        EXPECT_EQ(engine.state(), JobState::COMPLETED);
        if (run.status.empty()) {
            EXPECT_EQ(engine.status().error_text(), "");
        } else {
            EXPECT_THAT(engine.status().error_text(), HasSubstr(run.status));
        }
        EXPECT_EQ(test::published_problems(config_.published(), id(entries), false), std::vector<std::string>{});
        EXPECT_EQ(test::folder_bytes(config_.published()) == intact, run.intact);
        if (!run.force_clean && run.restored) {
            EXPECT_TRUE(log.contains("a job with Force Clean builds it again")) << log.text();
        }
    }
}

TEST_F(EngineDamagedRawTest, ABlockClaimedFarPastTheEndOfItsFileLeavesOnlyThatFileOut) {
    const test::SyntheticGuppiWriter writer(test::job_file_config(files_[1], 1, 8192));
    const auto block = static_cast<int64_t>(writer.header_bytes(0).size()) + writer.block_bytes();
    const int64_t file_bytes = files_[1].blocks * block;
    // Whole time samples of all channels (multiples of 16 bytes here), up to the largest a header can hold; a disk's
    // file system refuses offsets from 2^44 on.
    const int64_t claims[] = {int64_t{1} << 40, int64_t{1} << 50, int64_t{1} << 60,
                              std::numeric_limits<int64_t>::max() / 16 * 16};
    for (const int64_t claim : claims) {
        SCOPED_TRACE(claim);
        fs::remove_all(config_.prep());
        fs::remove_all(config_.published());
        write_files();
        // The first block's size card claims the block.
        std::string bytes = test::read_file_bytes(raw(1));
        const size_t card = bytes.find("BLOCSIZE");
        ASSERT_LT(card, static_cast<size_t>(block));
        bytes.replace(card, 80, test::guppi_card("BLOCSIZE", std::to_string(claim)));
        test::write_file_bytes(raw(1), bytes);
        const ODAFileSet entries = test::job_file_entries(config_.downloads(), files_);
        Engine engine(nullptr, test::test_engine_options());

        ASSERT_TRUE(engine.start(entries, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
        EXPECT_THAT(engine.status().error_text(),
                    HasSubstr(fmt::format("{} has samples past the end of the file at block 0 (byte 0): the rest of "
                                          "the file, {} bytes, was left out.",
                                          raw(1).string(), file_bytes)));
        EXPECT_EQ(test::published_problems(config_.published(), id(entries), false), std::vector<std::string>{});
        // The collection spans the samples of the other files, not the claimed block's.
        const auto published =
            load_zlc_file(get_zlc_path(config_.published().string(), id(entries)), get_logger("Engine"));
        ASSERT_TRUE(published);
        EXPECT_LT(published->metadata->bounds.time.max - published->metadata->bounds.time.min, 1.0);
    }
}

TEST_F(EngineDamagedRawTest, ARunOfACompletedJobTellsEveryPartLeftOutAgain) {
    // A damaged header in the middle file, which the preparation also meets, and the last file cut short, which only
    // stage one meets.
    const ODAFileSet entries = write_files(2, 0, 1000);
    const char *parts[] = {" has a damaged header at block 2", " has samples past the end of the file at block 3"};
    std::string first_status;
    std::map<std::string, std::string> first_published;
    for (const char *run : {"first run", "run again"}) {
        SCOPED_TRACE(run);
        Engine engine(nullptr, test::test_engine_options());
        ASSERT_TRUE(engine.start(entries, test::job_params(false)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
        const std::string status = engine.status().error_text();
        EXPECT_THAT(status, HasSubstr(raw(1).string() + parts[0]));
        EXPECT_THAT(status, HasSubstr(raw(2).string() + parts[1]));
        // The panel's finalize line: "file {index + 1} of {count}" over the data files the collection has.
        const int64_t data_files = published_data_files(id(entries));
        EXPECT_GE(data_files, 1);
        EXPECT_EQ(engine.status().finalize.file_count.load(), data_files);
        EXPECT_EQ(engine.status().finalize.file_index.load() + 1, data_files);
        if (first_status.empty()) {
            first_status = status;
            first_published = test::folder_bytes(config_.published());
        } else {
            EXPECT_EQ(status, first_status) << "told as the first run told it";
            EXPECT_EQ(test::folder_bytes(config_.published()), first_published) << "and nothing changed";
        }
    }
}

} // namespace
} // namespace zelvane
