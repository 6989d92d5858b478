// The job controller in local-only work: synthetic raw files in downloads become a published collection; stops at
// every stage, resumes, re-runs, refused starts and failures end as a user expects.
#include "zelvane/server/engine/job/engine.h"

#include "engine_fixtures.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/job/collection_preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
protected:
    // SetUp writes the standard synthetic raw files into the downloads folder before every test
    // and keeps the returned file set, so each test starts its jobs from the same inputs on disk.
    void SetUp() override { files_ = test::write_job_files(config_.downloads(), test::standard_job_files()); }

    // Runs a job to its end with the given options and returns the final state.
    JobState run_job(EngineOptions options, const JobParams &params) {
        // Each call builds a fresh Engine, so an earlier run reaches this one only through files
        // left on disk: checkpoints, prep files and published files.
        Engine engine(nullptr, std::move(options));
        EXPECT_TRUE(engine.start(files_, params));
        EXPECT_TRUE(engine.wait_until_idle(60s));
        EXPECT_FALSE(engine.is_running());
        // The error text is copied out before the engine is destroyed on return, so tests can
        // still print or match it afterwards.
        last_error_ = engine.status().error_text();
        return engine.state();
    }

    // Computes the collection id the engine should report for the standard params over the
    // fixture's files; iq picks the job_params variant, and tests use the id to compare status
    // text and to build published paths.
    std::string id(bool iq = true) const {
        JobParams params = test::job_params(iq);
        params.files = files_;
        return job_collection_id(params);
    }

    // dir_ is declared before config_, so it is constructed first and config_ can root its share
    // folder inside it.
    test::MemoryTempDir dir_;
    test::EngineConfig config_{dir_ / "share"};
    ODAFileSet files_;
    std::string last_error_;
};

TEST_F(EngineTest, LocalRawFilesBecomeAPublishedCollectionThatChecksOut) {
    test::LogCapture log({"Engine"});
    Engine engine(nullptr, test::test_engine_options());
    ASSERT_TRUE(engine.start(files_, test::job_params(true)));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    // On failure the engine's error text is printed, which names the stage that went wrong.
    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    EXPECT_EQ(engine.stage(), JobStage::FINALIZE);
    EXPECT_EQ(engine.stage_status(JobStage::FINALIZE), JobState::COMPLETED);
    // After a completed job the engine reports FINALIZE as its stage, while stage TWO's own status
    // reads IDLE again.
    EXPECT_EQ(engine.stage_status(JobStage::TWO), JobState::IDLE);
    EXPECT_EQ(engine.status().collection_id_text(), id());
    EXPECT_EQ(engine.status().public_dir_text(), config_.published().string());
    EXPECT_THAT(test::published_problems(config_.published(), id(), true), ::testing::IsEmpty());

    // The progress records tell the whole job.
    const EngineStatus &status = engine.status();
    // Preparation's file index ends at 2 for the standard file set, and the area it measured must
    // be positive for the next check to mean anything.
    EXPECT_EQ(status.prep.file_index.load(), 2);
    EXPECT_GT(status.prep.total_area.load(), 0.0);
    // Stage one's value must match the prepared total area within 2 percent: a total of 500 allows
    // anything from 490 to 510.
    EXPECT_NEAR(status.one.value.load(), status.prep.total_area.load(), 0.02 * status.prep.total_area.load());
    // Stages two and three report their progress as a percentage, so a finished job shows 100 for
    // both.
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
    // The prep copy of the description is written encrypted, so loading it as a plain description
    // must fail.
    EXPECT_FALSE(load_zlc_file(get_zlc_path(config_.prep().string(), id()), get_logger("Engine")))
        << "the prep description is encrypted";
    // After finalize no uuid file is left in prep, and the fragmented folder must be empty: any
    // entry found there fails the test.
    EXPECT_FALSE(fs::exists(get_uuid_path(config_.prep().string(), id())));
    for (const auto &entry : fs::directory_iterator(config_.prep() / "fragmented"))
        ADD_FAILURE() << "fragmented file left: " << entry.path();
    // The key never reaches a log line.
    CollectionKey key{};
    CollectionIV iv{};
    // Calls the test options' key generator again and relies on it giving the same key and IV as
    // during the job, then checks that neither hex form shows up in the captured Engine log.
    test::test_engine_options().key_generator(key.data(), iv.data());
    EXPECT_FALSE(log.contains(digest_to_hex(key.data())));
    EXPECT_FALSE(log.contains(bytes16_to_hex(iv.data())));
    // With a null first argument to the Engine the job runs without a cloud login, and the log
    // must say so.
    EXPECT_TRUE(log.contains("Working without a cloud login"));
}

// A stop asked for when the job reaches a stage (the n-th time, for the stages a job enters twice).
struct StopCase {
    const char *name;
    JobStage stage;
    // Counts from 1: a case with occurrence 2 fires on the second time the job enters the stage.
    int occurrence;
    // The final state the interrupted run must report; every case expects STOPPED except Finalize,
    // which expects COMPLETED.
    JobState expected;
};

// Runs the stop test once per StopCase, reusing the fixture's synthetic files and folders.
class EngineStopTest : public EngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(EngineStopTest, AStopAtTheStageEndsTheJobQuicklyAndTheNextRunPublishesWhatAnUninterruptedRunDoes) {
    const StopCase &c = GetParam();
    // A first uninterrupted run gives the reference bytes; prep and published are then deleted so
    // the interrupted run has to build everything again from the downloads.
    ASSERT_EQ(run_job(test::test_engine_options(), test::job_params(true)), JobState::COMPLETED) << last_error_;
    const auto reference = test::folder_bytes(config_.published());
    ASSERT_FALSE(reference.empty());
    fs::remove_all(config_.prep());
    fs::remove_all(config_.published());

    EngineOptions options = test::test_engine_options();
    // No pause between stages, so the job runs at full speed until the callback fires.
    options.stage_pause = std::chrono::milliseconds(0);
    Engine *engine_seen = nullptr;
    int seen = 0;
    // Counts entries into the case's stage; on the chosen entry it raises the pause to an hour and
    // asks for a stop from inside the engine's own callback. For "Download" the stop fires on the
    // second time DOWNLOAD is entered.
    options.on_stage = [&](JobStage stage) {
        if (stage == c.stage && ++seen == c.occurrence) {
            // From here on a pause of an hour: a job that ends within the wait below did not wait it out.
            engine_seen->set_stage_pause(std::chrono::hours(1));
            engine_seen->request_stop(StopReason::USER_REQUEST);
        }
    };
    {
        Engine engine(nullptr, options);
        // The pointer is set after construction but before start, because the callback only runs
        // once the job has started.
        engine_seen = &engine;
        ASSERT_TRUE(engine.start(files_, test::job_params(true)));
        // With an hour-long pause in place, the engine can only go idle within 60 seconds if the
        // stop cuts the pause short.
        ASSERT_TRUE(engine.wait_until_idle(60s)) << "the stop did not cut the pause short";
        EXPECT_EQ(engine.state(), c.expected) << engine.status().error_text();
        EXPECT_FALSE(engine.is_running());
        // A second job starts cleanly after the stopped one and finishes the collection.
        engine_seen = nullptr;
        // Setting seen far below zero keeps ++seen from reaching occurrence during the second run,
        // so the callback never touches the cleared pointer or stops the job again.
        seen = -1000;
        // The first run left the pause at an hour; it is set back to zero so the second run does
        // not wait it out.
        engine.set_stage_pause(std::chrono::milliseconds(0));
        ASSERT_TRUE(engine.start(files_, test::job_params(true)));
        ASSERT_TRUE(engine.wait_until_idle(60s));
        EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    }
    // Byte-for-byte equality with the reference shows that resuming after a stop at any stage
    // publishes the same collection as an uninterrupted run.
    EXPECT_EQ(test::folder_bytes(config_.published()), reference);
}

// Each case's name field becomes the test's name through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(EveryStage, EngineStopTest,
                         ::testing::Values(StopCase{"KeySetUp", JobStage::PREP, 1, JobState::STOPPED},
                                           StopCase{"Download", JobStage::DOWNLOAD, 2, JobState::STOPPED},
                                           StopCase{"Preparation", JobStage::PREP, 2, JobState::STOPPED},
                                           StopCase{"StageOne", JobStage::ONE, 1, JobState::STOPPED},
                                           StopCase{"StageTwo", JobStage::TWO, 1, JobState::STOPPED},
                                           StopCase{"StageThree", JobStage::THREE, 1, JobState::STOPPED},
                                           // Finalize is not interrupted: the collection is published.
                                           StopCase{"Finalize", JobStage::FINALIZE, 1, JobState::COMPLETED}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

TEST_F(EngineTest, RunningACompletedJobAgainNeitherFailsNorTouchesThePublishedFiles) {
    ASSERT_EQ(run_job(test::test_engine_options(), test::job_params(true)), JobState::COMPLETED) << last_error_;
    const auto before = test::folder_bytes(config_.published());
    // The modification time of each published file is recorded, so a rewrite with identical bytes
    // would still be caught.
    std::map<std::string, fs::file_time_type> times;
    for (const auto &entry : fs::directory_iterator(config_.published()))
        times[entry.path().filename().string()] = entry.last_write_time();
    test::LogCapture log({"Engine"});
    EXPECT_EQ(run_job(test::test_engine_options(), test::job_params(true)), JobState::COMPLETED) << last_error_;
    // The second run finds the checkpoint at step 4 and resumes from it; unchanged bytes and
    // unchanged times together show it wrote nothing to the published folder.
    EXPECT_TRUE(log.contains("chkpt found. Resuming step 4"));
    EXPECT_EQ(test::folder_bytes(config_.published()), before);
    for (const auto &entry : fs::directory_iterator(config_.published()))
        EXPECT_EQ(times[entry.path().filename().string()], entry.last_write_time()) << entry.path();
}

TEST_F(EngineTest, ForceCleanBuildsAPublishedCollectionAgainInLocalOnlyWork) {
    ASSERT_EQ(run_job(test::test_engine_options(), test::job_params(true)), JobState::COMPLETED) << last_error_;
    const auto reference = test::folder_bytes(config_.published());
    // The uuid file is published, unlike in prep, where finalize leaves none.
    ASSERT_TRUE(fs::exists(get_uuid_path(config_.published().string(), id())));
    // Published files damaged after publication: only a collection built again brings them back.
    fs::remove(get_zls_path(config_.published().string(), id(), 0, false));
    test::write_file_bytes(get_zlm_path(config_.published().string(), id(), false), "not an index");

    JobParams clean = test::job_params(true);
    clean.force_clean = true;
    // Two clean runs in a row must each start without a checkpoint and rebuild the reference
    // bytes, so a clean run after a clean run still builds everything again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first force clean" : "second force clean");
        test::LogCapture log({"Engine"});
        EXPECT_EQ(run_job(test::test_engine_options(), clean), JobState::COMPLETED) << last_error_;
        EXPECT_TRUE(log.contains("Starting with no checkpoint")) << log.text();
        EXPECT_THAT(test::published_problems(config_.published(), id(), true), ::testing::IsEmpty());
        EXPECT_EQ(test::folder_bytes(config_.published()), reference);
    }
    // A run without the clean finds the rebuilt collection published.
    test::LogCapture log({"Engine"});
    // A normal run after the rebuild resumes at step 4 and leaves the published bytes as they are.
    EXPECT_EQ(run_job(test::test_engine_options(), test::job_params(true)), JobState::COMPLETED) << last_error_;
    EXPECT_TRUE(log.contains("chkpt found. Resuming step 4"));
    EXPECT_EQ(test::folder_bytes(config_.published()), reference);
}

TEST_F(EngineTest, AStartWhileAJobRunsIsRefusedAndLeavesTheJobAlone) {
    std::mutex mutex;
    std::condition_variable changed;
    bool in_stage_one = false;
    bool release = false;
    EngineOptions options = test::test_engine_options();
    // The callback holds the engine's thread inside stage ONE until the test sets release, keeping
    // the job in a known running state while the second start is tried.
    options.on_stage = [&](JobStage stage) {
        if (stage != JobStage::ONE)
            return;
        std::unique_lock lock(mutex);
        in_stage_one = true;
        changed.notify_all();
        // The wait releases the mutex while blocked, so the test thread can take it to read
        // in_stage_one and later to set release.
        changed.wait(lock, [&] { return release; });
    };
    test::LogCapture log({"Engine"});
    Engine engine(nullptr, options);
    ASSERT_TRUE(engine.start(files_, test::job_params(true)));
    {
        std::unique_lock lock(mutex);
        // Waits up to 30 seconds for the job to reach stage one; the predicate guards against a
        // notify that arrives before the wait.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return in_stage_one; }));
    }
    // The refused start uses the params without IQ; the final id is checked against the IQ id,
    // which shows the running job kept its own params.
    EXPECT_FALSE(engine.start(files_, test::job_params(false)));
    EXPECT_TRUE(log.contains("Engine::start() already running"));
    EXPECT_EQ(engine.stage_status(JobStage::ONE), JobState::RUNNING);
    EXPECT_EQ(engine.stage_status(JobStage::TWO), JobState::IDLE);
    EXPECT_TRUE(engine.is_running());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    // The notify comes after the lock is released, and the callback's wait predicate rechecks
    // release in case it wakes early.
    changed.notify_all();
    ASSERT_TRUE(engine.wait_until_idle(60s));
    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    EXPECT_EQ(engine.status().collection_id_text(), id(true));
}

TEST_F(EngineTest, AStartThatFailsLeavesTheEngineAbleToStartAndToBeDestroyed) {
    struct Case {
        const char *name;
        std::function<void(ODAFileSet &, JobParams &)> spoil;
        const char *error;
    };
    // Each case spoils a copy of the files or the params and gives a substring the thrown error
    // must contain.
    const Case cases[] = {
        {"mixed sample rates", [](ODAFileSet &files, JobParams &) { (*files.rbegin())->tbin = 2e-6; },
         "Sample rate is inconsistent!"},
        {"zero sample time", [](ODAFileSet &files, JobParams &) { (*files.begin())->tbin = 0.0; }, "sample time"},
        {"zero resolution", [](ODAFileSet &, JobParams &params) { params.desired_bin_size = 0.0f; }, "resolution"},
        {"negative resolution", [](ODAFileSet &, JobParams &params) { params.desired_bin_size = -10.0f; },
         "resolution"},
        {"NaN resolution", [](ODAFileSet &, JobParams &params) { params.desired_bin_size = std::nanf(""); },
         "resolution"},
        {"resolution coarser than the sample rate",
         [](ODAFileSet &, JobParams &params) { params.desired_bin_size = 2e6f; },
         "A frequency resolution of 2000000 Hz is coarser than the sample rate of 1000000 Hz: it gives 1 FFT point, "
         "and spectra need at least 2. Choose a resolution of at most 1000000 Hz"},
        {"no data directory",
         [](ODAFileSet &, JobParams &) {
             // Points the server at local backend 5, a setting under which no local data directory
             // is configured; the loop sets it back to 0 after every case.
             Config::update([](ConfigStruct &config) { config.server_current_local_backend = 5; });
         },
         "No local data directory is configured"},
    };
    // One engine serves every case, so each failed start must leave it idle and able to start
    // again.
    Engine engine(nullptr, test::test_engine_options());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ODAFileSet files;
        // Copies each file object so that spoiling the first or last member of the set does not
        // change files_ for later cases.
        for (const auto &file : files_)
            files.insert(std::make_shared<OpenDataArchiveFile>(*file));
        JobParams params = test::job_params(false);
        c.spoil(files, params);
        try {
            // start is expected to throw; if it returns at all, true or false, the case is marked
            // as failed.
            engine.start(files, params);
            ADD_FAILURE() << "the start did not fail";
        } catch (const std::exception &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.error));
        }
        EXPECT_FALSE(engine.is_running());
        // Resets the backend after every case, which changes nothing for the cases that did not
        // touch it.
        Config::update([](ConfigStruct &config) { config.server_current_local_backend = 0; });
    }
    // After every failure the same engine still runs a full job to completion.
    ASSERT_TRUE(engine.start(files_, test::job_params(false)));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
}

// The DOWNLOAD step through a stand-in that ends as told.
class FixedFetcher : public RawFileFetcher {
public:
    explicit FixedFetcher(int result) : result_(result) {}
    // Marks the DOWNLOAD stage as entered, then returns the fixed code without reading or writing
    // any file, so the engine sees a download that ended that way.
    int fetch(const FetchContext &context) override {
        context.set_stage(JobStage::DOWNLOAD);
        return result_;
    }

private:
    // The code returned by every fetch call.
    int result_;
};

TEST_F(EngineTest, TheDownloadResultDecidesTheEndOfAJobThatCouldNotDownload) {
    struct Case {
        int result;
        JobState state;
    };
    // Each fetch code maps to its own final state; -1, which is none of the named codes, ends as
    // FAILED too.
    const Case cases[] = {{FETCH_STOPPED, JobState::STOPPED},
                          {FETCH_PREVENTED, JobState::PREVENT_BTL_DOWNLOADS},
                          {FETCH_THROTTLED, JobState::THROTTLE_BTL_DOWNLOADS},
                          {FETCH_FAILED, JobState::FAILED},
                          {-1, JobState::FAILED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        EngineOptions options = test::test_engine_options();
        options.fetcher = std::make_shared<FixedFetcher>(c.result);
        EXPECT_EQ(run_job(options, test::job_params(false)), c.state);
        // Whatever the code, no collection description is published for the job.
        EXPECT_FALSE(fs::exists(config_.published() / (id(false) + ".zlc")));
    }
}

TEST_F(EngineTest, RawFilesThatAreMissingOrDamagedFailTheJobWithATextForTheUser) {
    struct Case {
        const char *name;
        std::function<void()> spoil;
        const char *message;
    };
    // The file name is the part of the first file's download link after the last '/': a link
    // ending in "/raw/a.raw" gives "a.raw", the name the file has in the downloads folder.
    const std::string first = (*files_.begin())->download_link.substr((*files_.begin())->download_link.rfind('/') + 1);
    const Case cases[] = {
        {"missing", [&] { fs::rename(config_.downloads() / first, config_.downloads() / "elsewhere.raw"); },
         "is not in the downloads folder"},
        {"changed", [&] { test::write_file_bytes(config_.downloads() / first, "not the recorded bytes"); },
         "had an unexpected MD5 sum"},
    };
    // Cases run in order on the same downloads folder: the second writes the name the first moved
    // away, so it checks a present file whose bytes have changed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(run_job(test::test_engine_options(), test::job_params(false)), JobState::FAILED);
        EXPECT_THAT(last_error_, HasSubstr(c.message));
        // The user's error text also names the file, so they know which download to replace.
        EXPECT_THAT(last_error_, HasSubstr(first));
    }
}

TEST_F(EngineTest, AnErrorInAStageFailsTheJobWithTheFailureText) {
    // A file whose blocks hold one polarisation cannot be prepared.
    auto files = test::standard_job_files();
    // The second file's blocks are written with one polarisation, which preparation rejects.
    files[1].npol = 1;
    // Rewrites the downloads and replaces files_, so the job runs over the spoiled file.
    files_ = test::write_job_files(config_.downloads(), files);
    test::LogCapture log({"Engine"});
    EXPECT_EQ(run_job(test::test_engine_options(), test::job_params(false)), JobState::FAILED);
    // The failure text opens with a general message, ends with thanks, and carries the stage's own
    // error with the raw file's full path.
    EXPECT_THAT(last_error_, StartsWith("An error occurred. Alpha logging is disabled"));
    EXPECT_THAT(last_error_, HasSubstr("Thanks for your help!"));
    EXPECT_THAT(last_error_,
                HasSubstr("NPOLS != 2 in block 0 of raw file " + (config_.downloads() / files[1].name).string()));
    EXPECT_TRUE(log.contains("Engine::engine_thread_func() exception: NPOLS != 2"));
}

TEST_F(EngineTest, ADownloadOnlyJobEndsAfterTheDownload) {
    test::LogCapture log({"Engine"});
    JobParams params = test::job_params(false);
    params.download_only = true;
    Engine engine(nullptr, test::test_engine_options());
    ASSERT_TRUE(engine.start(files_, params));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    EXPECT_EQ(engine.state(), JobState::COMPLETED);
    // With processing disabled the job stops at DOWNLOAD and publishes nothing.
    EXPECT_EQ(engine.stage(), JobStage::DOWNLOAD);
    EXPECT_TRUE(log.contains("Processing disabled. Download completed."));
    EXPECT_FALSE(fs::exists(config_.published() / (id(false) + ".zlc")));
}

TEST_F(EngineTest, ForceCleanRemovesOnlyTheCollectionsOwnPrepFiles) {
    // Two 32-character ids; force_clean must match files by the whole id at the start of the name.
    const std::string mine = "0123456789abcdef0123456789abcdef";
    const std::string other = "fedcba9876543210fedcba9876543210";
    const fs::path prep = dir_ / "prep";
    fs::create_directories(prep / "fragmented");
    // Files named by mine in prep and in prep/fragmented, all of which a clean of mine must
    // delete.
    const std::vector<fs::path> doomed = {prep / (mine + ".zlc"), prep / (mine + "-0.zls"), prep / (mine + ".chk.tmp"),
                                          prep / "fragmented" / (mine + ".zlm")};
    // The other id's files, and a file named by mine that lies in downloads, outside prep, all of
    // which must survive.
    const std::vector<fs::path> kept = {prep / (other + ".zlc"), prep / "fragmented" / (other + "-0.zls"),
                                        config_.downloads() / (mine + ".raw")};
    for (const auto &path : doomed)
        test::write_file_bytes(path, "x");
    for (const auto &path : kept)
        test::write_file_bytes(path, "x");
    const auto logger = get_logger("Engine");
    // Ids that are not basenames delete nothing, however many names they would match.
    for (const std::string &bad : std::vector<std::string>{"", "0", "0123456789abcdef", "../" + mine})
        Engine::force_clean(prep.string(), bad, logger);
    for (const auto &path : doomed)
        EXPECT_TRUE(fs::exists(path)) << path;
    // Only the full id deletes, and only the files under prep that carry it.
    Engine::force_clean(prep.string(), mine, logger);
    for (const auto &path : doomed)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto &path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

// The real PUPPI sample: 4 channels of 3.125 MHz (its CHAN_BW; the catalogue's sample time agrees with it), 3840
// samples per channel, about 1.2 ms. A 100 kHz resolution gives 32-point spectra and 240 rows.
TEST(EngineRealRawFile, ThePuppiSampleBecomesAPublishedCollection) {
    // The sample comes from the shared data folder; the test is skipped when it is absent.
    const fs::path sample = fs::path(ZELVANE_SHARED_DATA_DIR) / "baseband_sample_puppi.raw";
    if (!fs::exists(sample))
        GTEST_SKIP() << "no " << sample;
    test::MemoryTempDir dir;
    test::EngineConfig config(dir / "share");
    fs::create_directories(config.downloads());
    // The sample is copied under its own file name, the same name that ends the download link set
    // below.
    fs::copy_file(sample, config.downloads() / sample.filename());
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->object = "PUPPI-SAMPLE";
    file->download_link = "https://archive.test/raw/" + sample.filename().string();
    // The checksum is taken from the copied file, so the engine's MD5 check on the download
    // passes.
    file->md5_sum = md5_file_hex((config.downloads() / sample.filename()).string());
    // A sample time of 1 / 3.125e6 seconds, 0.32 microseconds, matches the 3.125 MHz channel
    // bandwidth.
    file->tbin = 1.0 / 3.125e6;
    ODAFileSet files{file};
    JobParams params(false);
    params.desired_bin_size = 100e3f;
    Engine engine(nullptr, test::test_engine_options());
    ASSERT_TRUE(engine.start(files, params));
    ASSERT_TRUE(engine.wait_until_idle(60s));
    ASSERT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text();
    const std::string id = engine.status().collection_id_text();
    EXPECT_THAT(test::published_problems(config.published(), id, false), ::testing::IsEmpty());
    const auto published = load_zlc_file(get_zlc_path(config.published().string(), id), get_logger("Engine"));
    ASSERT_TRUE(published);
    // 3.125 MHz divided by 100 kHz gives 31.25, and the published spectra are expected to have 32
    // points.
    EXPECT_EQ(published->metadata->nfft, 32u);
    EXPECT_EQ(published->metadata->description, "PUPPI-SAMPLE");
    // Four channels of 3.125 MHz span 12.5 MHz, so the bounds lie 6.25 MHz either side of 356.6875
    // MHz.
    EXPECT_NEAR(published->metadata->bounds.freq.min, 356.6875e6 - 6.25e6, 1e-3);
    EXPECT_NEAR(published->metadata->bounds.freq.max, 356.6875e6 + 6.25e6, 1e-3);
    // 3840 samples of 0.32 microseconds give a time span of 1.2288 ms.
    EXPECT_NEAR(published->metadata->bounds.time.max - published->metadata->bounds.time.min, 3840 / 3.125e6, 1e-6);
    EXPECT_LT(published->metadata->bounds.power.min, published->metadata->bounds.power.max);
}

} // namespace
} // namespace zelvane
