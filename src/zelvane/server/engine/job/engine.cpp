// The job controller and its job thread.
#include "zelvane/server/engine/job/engine.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_records.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/engine/finalizer.h"
#include "zelvane/server/engine/job/collection_preparation.h"
#include "zelvane/server/engine/job/job_fallback.h"
#include "zelvane/server/engine/job_progress_item.h"
#include "zelvane/server/engine/local_raw_files.h"
#include "zelvane/server/level_0/tiler0.h"
#include "zelvane/server/level_n/tile0_merger.h"
#include "zelvane/server/level_n/tiler_n.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fs = std::filesystem;

namespace zelvane {
namespace {

constexpr const char *SUPPORT_SENTENCE =
    "Please post the details of what you did and what you saw in the [Zelvane community "
    "forum](https://zelvane.org/community) so that we can look into it.";

} // namespace

// login_ is copied from login in the initialiser list before the body moves login into
// status_.login, so both hold it. The monitor is built here but watches nothing until start().
Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> login, EngineOptions options)
    : status_(Config::snapshot()->server_engine_iq_default), logger_(get_logger("Engine")), config_(Config::snapshot()),
      options_(std::move(options)), login_(login) {
    status_.login = std::move(login);
    status_.progress_logger = get_logger("EngineProgress");
    const int64_t now = unix_time_now();
    status_.prep.reset();
    status_.one.reset(now);
    status_.two.reset(now);
    status_.three.reset(now);
    status_.finalize.reset(now);
    stage_pause_ms_ = options_.stage_pause.count();
    // A fetcher left empty by the caller falls back to raw files already on local disk.
    if (!options_.fetcher) {
        options_.fetcher = std::make_shared<LocalRawFiles>();
    }
    monitor_ = std::make_unique<DiskSpaceMonitor>(logger_, options_.free_space, options_.disk_tick);
    logger_->debug("Engine()");
}

// The stop reaches any running stage before the join, so the join waits only for the stage to wind
// down. The monitor is stopped last, after the job thread can no longer use it.
Engine::~Engine() {
    logger_->debug("~Engine()");
    request_stop(StopReason::ENGINE_DESTRUCT);
    if (job_thread_.joinable()) {
        job_thread_.join();
    }
    monitor_->stop();
}

// The detail, when given, comes after a blank line so the user sees the advice first. An empty
// detail is left out.
std::string Engine::failure_text(bool unknown_error, const std::string &detail) {
    std::string text = unknown_error ? "An unknown error occurred." : "An error occurred.";
    text += alpha_logging_flag.load()
                ? " Alpha logging is enabled, but it'd be great if you send additional details to the Zelvane team to "
                  "notify us and make it easier to fix."
                : " Alpha logging is disabled, so the issue won't be addressed unless you notify the Zelvane team.";
    text += " ";
    text += SUPPORT_SENTENCE;
    text += " Thanks for your help!";
    if (!detail.empty()) {
        text += "\n\nThe error was: " + detail;
    }
    return text;
}

bool Engine::start(const ODAFileSet &files, const JobParams &params) {
    logger_->debug("Engine::start()");
    {
        // The check and the set happen under one lock, so of two concurrent starts only one gets
        // past. The other returns false without throwing.
        std::lock_guard lock(start_mutex_);
        if (running_.load()) {
            logger_->info("Engine::start() already running");
            return false;
        }
        running_ = true;
    }
    try {
        // end_job clears running_ before the old thread has finished its last lines, so this join
        // waits for that remainder.
        if (job_thread_.joinable()) {
            job_thread_.join();
        }
        // Reset before anything can fail, so a stop requested by a previous job does not end this
        // one.
        stop_reason_ = StopReason::CONTINUE;
        // Each job uses the configuration current at its start, so a job's settings do not change
        // while it runs.
        config_ = Config::snapshot();
        const auto index = config_->server_current_local_backend;
        if (index < 0 || static_cast<size_t>(index) >= config_->server_local_backends.size()) {
            throw std::runtime_error("No local data directory is configured");
        }
        const LocalBackendConfig &backend = config_->server_local_backends[static_cast<size_t>(index)];
        backend.create_directories();
        downloads_dir_ = backend.downloads_dir().string();
        // A monitor of the previous job is ended at once; this one ends when the job does.
        monitor_->start(
            downloads_dir_, config_->server_engine_min_disk_space_GB, [this] { return running_.load(); },
            [this](std::uintmax_t) {
                request_stop(StopReason::LOW_DISK_SPACE);
                set_state(JobState::LOW_DISK_SPACE);
            });
        {
            std::lock_guard lock(status_.mutex);
            status_.state = JobState::NOT_STARTED;
            status_.error_msg.clear();
            const int64_t now = unix_time_now();
            status_.prep.reset();
            status_.one.reset(now);
            status_.two.reset(now);
            status_.three.reset(now);
            status_.finalize.reset(now);
        }
        // Can throw, for example from check_spectrum_fft. The catch below then undoes running_ and
        // the monitor.
        prepare_job(files, params);
        {
            std::lock_guard lock(idle_mutex_);
            // Cleared before the thread exists, so wait_until_idle cannot see a done flag left
            // over from the previous job.
            thread_done_ = false;
        }
        job_thread_ = std::thread(&Engine::engine_thread_func, this);
    } catch (...) {
        // A start that fails leaves no job behind: the next start and the destructor must not wait for one.
        running_ = false;
        monitor_->stop();
        throw;
    }
    logger_->debug("Engine::start() complete");
    return true;
}

void Engine::prepare_job(const ODAFileSet &files, const JobParams &params) {
    // A copy: the caller's params keep their own metadata, and the job's uuid and collection id
    // are set only on the copy.
    JobParams job = params;
    job.files = files;
    // A new uuid per run names its progress item; the collection id follows from the files and parameters.
    job.uuid = new_uuid_text();
    job.collection_id = job_collection_id(job);
    // Refused before anything is downloaded: stage one could make no spectra.
    check_spectrum_fft(job);
    // The index is not checked again here; start validated it just before.
    const LocalBackendConfig &backend =
        config_->server_local_backends[static_cast<size_t>(config_->server_current_local_backend)];
    std::lock_guard lock(status_.mutex);
    status_.job_params = std::move(job);
    status_.start_time = unix_time_now();
    status_.prep_dir = backend.prep_path().string();
    status_.public_dir = backend.public_path().string();
}

void Engine::request_stop(StopReason reason) {
    logger_->debug("Engine::request_stop({})", stop_reason_name(reason));
    // Set before the stages are told, so a stage that stops and returns sees the reason when
    // stopped_after_stage reads it.
    stop_reason_.exchange(reason);
    {
        std::lock_guard lock(stage_mutex_);
        if (tiler0_) {
            tiler0_->request_stop();
        }
        if (merger_) {
            merger_->request_stop();
        }
        if (tiler_n_) {
            tiler_n_->request_stop();
        }
    }
    { std::lock_guard lock(pause_mutex_); }
    pause_wake_.notify_all();
    logger_->debug("Engine::request_stop() complete");
}

void Engine::set_stage(JobStage stage) {
#if defined(__GLIBC__)
    // The stage before has freed its buffers, but glibc keeps freed heap for reuse; handing it back keeps the process
    // within the next stage's own memory budget rather than the sum of both.
    malloc_trim(0);
#endif
    {
        std::lock_guard lock(status_.mutex);
        status_.stage = stage;
    }
    update_progress_item();
    if (options_.on_stage) {
        options_.on_stage(stage);
    }
}

void Engine::set_state(JobState state) {
    {
        std::lock_guard lock(status_.mutex);
        status_.state = state;
    }
    update_progress_item();
}

void Engine::note_read_problem(const GuppiReadProblem &problem) {
    // Only a problem that add accepts is logged, shown and saved, so a repeated problem does not
    // rewrite the file or the message.
    if (left_out_.add(problem)) {
        logger_->warn("Raw data left out of collection {}: {} {} at block {}", status_.collection_id_text(),
                      problem.file_name, guppi_problem_text(problem.kind), problem.block_index);
        set_error_message(left_out_.user_text());
        try {
            // The saved list is what run_job reloads when a later run resumes from stage one or
            // beyond.
            left_out_.save(left_out_file_);
        } catch (const std::exception &error) {
            // The collection is sound without it; only a later run of the job could not tell what was left out.
            logger_->warn("{}", error.what());
        }
    }
}

void Engine::set_error_message(const std::string &message) {
    std::lock_guard lock(status_.mutex);
    status_.error_msg = message;
}

JobState Engine::stage_status(JobStage stage) const {
    // Every stage but the current one reads as IDLE, whatever state the job is in.
    return status_.stage.load() == stage ? status_.state.load() : JobState::IDLE;
}

bool Engine::wait_until_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(idle_mutex_);
    // True once the job thread has set thread_done_. False when the timeout passes first.
    return idle_changed_.wait_for(lock, timeout, [&] { return thread_done_; });
}

void Engine::update_progress_item() {
    if (!status_.login) {
        return;
    }
    AttributeMap item;
    {
        // The item is built under the lock from a consistent snapshot. The put below runs after
        // the lock is released, so a slow cloud call does not block status readers.
        std::lock_guard lock(status_.mutex);
        status_.duration = unix_time_now() - status_.start_time;
        item = job_progress_item(status_.job_params, status_.state, status_.stage, status_.error_msg,
                                 status_.start_time, status_.duration);
    }
    const auto client = status_.login->get_dynamodb_client();
    if (!client) {
        return;
    }
    PutItemRequest request;
    request.table = PROGRESS_TABLE;
    request.item = std::move(item);
    const auto outcome = client->put_item(request);
    // A failed put is only logged. The job goes on, and on_progress_item is called only after a
    // successful put.
    if (!outcome.is_success()) {
        status_.progress_logger->error("Failed to create progress tracking item: {}", outcome.get_error().message);
    } else if (options_.on_progress_item) {
        options_.on_progress_item();
    }
}

void Engine::force_clean(const std::string &prep_dir, const std::string &collection_id,
                         const std::shared_ptr<spdlog::logger> &logger) {
    logger->debug("Engine::force_clean()");
    // An id of any other shape (empty, a few letters) would match files of other collections.
    if (!is_collection_id(collection_id)) {
        logger->error("Engine::force_clean() refused: '{}' is not a collection id", collection_id.substr(0, 40));
        return;
    }
    // Paths are gathered first and removed after the scan, because removing entries while a
    // directory_iterator walks them leaves what it visits next unspecified. Any regular file whose
    // name contains the id is removed.
    const auto clean = [&](const fs::path &dir) {
        std::vector<fs::path> doomed;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().filename().string().find(collection_id) != std::string::npos) {
                doomed.push_back(entry.path());
            }
        }
        for (const fs::path &path : doomed) {
            logger->info("Removing {}", path.string());
            fs::remove(path);
        }
    };
    clean(prep_dir);
    // The fragmented subfolder is cleaned only when it exists, since iterating a missing directory
    // would throw.
    const fs::path fragmented = fs::path(prep_dir) / "fragmented";
    if (fs::exists(fragmented)) {
        clean(fragmented);
    }
    logger->debug("Engine::force_clean() complete");
}

void Engine::end_job() {
    // Clearing this lets start() accept a new job even while this thread is still finishing its
    // last steps.
    running_ = false;
}

void Engine::engine_thread_func() {
    try {
        run_job();
    } catch (const std::exception &error) {
        logger_->error("Engine::engine_thread_func() exception: {}", error.what());
        // Low disk space is reported as such only when the monitor asked for the stop and the
        // error text matches exactly. Any other exception becomes FAILED with the detail shown to
        // the user.
        if (stop_reason_.load() == StopReason::LOW_DISK_SPACE &&
            std::string(error.what()) == "low disk space during download") {
            running_ = false;
            set_state(JobState::LOW_DISK_SPACE);
            logger_->info("Low disk space detected");
        } else {
            set_state(JobState::FAILED);
            set_error_message(failure_text(false, error.what()));
            running_ = false;
        }
    } catch (...) {
        logger_->error("Engine::engine_thread_func() unknown error");
        set_state(JobState::FAILED);
        set_error_message(failure_text(true, {}));
        running_ = false;
    }
    {
        std::lock_guard lock(idle_mutex_);
        thread_done_ = true;
    }
    idle_changed_.notify_all();
}

void Engine::run_job() {
    logger_->debug("Engine::engine_thread_func()");
    JobParams &params = status_.job_params;
    std::shared_ptr<ZLCMetadata> metadata;
    {
        std::lock_guard lock(status_.mutex);
        // Under the status lock because init_collection_metadata writes params.metadata, which
        // status readers share.
        metadata = init_collection_metadata(params, options_.new_collection_uuid);
        status_.collection_id = metadata->basename;
    }
    const std::string prep_dir = status_.prep_dir_text();
    const std::string public_dir = status_.public_dir_text();
    std::shared_ptr<DynamoDbClient> client = login_ ? login_->get_dynamodb_client() : nullptr;
    if (!client) {
        logger_->warn("Working without a cloud login: the job's key stays in the prep folder and no cloud record "
                      "is made");
    }
    records_ = std::make_unique<CollectionRecords>(client, logger_, options_.key_generator);
    // Reset so a finalize step from an earlier job on this engine is not reused.
    // get_stage_from_checkpoint sets it again when a finalize checkpoint exists.
    finalize_step_ = -1;
    left_out_.clear();

    // The clean runs before the checkpoint is read, so the checkpoint and key it deletes cannot be
    // resumed.
    if (params.force_clean) {
        logger_->info("Cleaning prep directory of old {} files", metadata->basename);
        force_clean(prep_dir, metadata->basename, logger_);
    }
    const int32_t resume = get_stage_from_checkpoint(metadata);
    // A run that goes on from stage one or later skips what met damaged raw data: what was left out is told again.
    left_out_file_ = leftout_path(prep_dir, params.collection_id);
    // A run that will redo stage one starts with an empty left-out list. A later resume reloads
    // the list, so the user is told again what was skipped.
    if (resume < CHECKPOINT_LEVEL0) {
        std::error_code ignored;
        fs::remove(left_out_file_, ignored);
    } else {
        left_out_.load(left_out_file_);
        if (!left_out_.empty()) {
            set_error_message(left_out_.user_text());
        }
    }
    set_state(JobState::RUNNING);
    set_stage(JobStage::PREP);
    // A job resumed from any checkpoint at or after key creation keeps the key that
    // get_stage_from_checkpoint loaded.
    if (resume < CHECKPOINT_KEY_CREATED) {
        logger_->info("Starting with no checkpoint");
        records_->gen_and_save_encryption_key(metadata, prep_dir, params.collection_id);
    }

    set_stage(JobStage::DOWNLOAD);
    const FetchContext context{params,
                               downloads_dir_,
                               [this] { return stop_reason_.load(); },
                               [this](JobStage stage) { set_stage(stage); },
                               [this](const std::string &message) { set_error_message(message); },
                               login_,
                               logger_};
    const int result = options_.fetcher->fetch(context);
    // On any incomplete fetch the job ends here. Low disk space takes precedence over the
    // fetcher's own result.
    if (result != FETCH_COMPLETE) {
        running_ = false;
        if (stop_reason_.load() == StopReason::LOW_DISK_SPACE) {
            set_state(JobState::LOW_DISK_SPACE);
            logger_->info("Low disk space detected");
        } else if (result == FETCH_STOPPED) {
            set_state(JobState::STOPPED);
            logger_->info("Download stopped");
        } else if (result == FETCH_PREVENTED) {
            set_state(JobState::PREVENT_BTL_DOWNLOADS);
            logger_->info("Prevent btl downloads switch");
        } else if (result == FETCH_THROTTLED) {
            set_state(JobState::THROTTLE_BTL_DOWNLOADS);
            logger_->info("Max concurrent downloads reached");
        } else {
            set_state(JobState::FAILED);
            logger_->error("Download failed");
        }
        return;
    }
    if (params.download_only) {
        logger_->info("Processing disabled. Download completed.");
        set_state(JobState::COMPLETED);
        end_job();
        return;
    }

    set_stage(JobStage::PREP);
    // Preparation starts the power bounds afresh; a job resumed after stage one keeps the ones stage one found.
    const Range power = metadata->bounds.power;
    initialize_zlc_metadata(params, downloads_dir_, status_.prep, metadata, logger_,
                            [this](const GuppiReadProblem &problem) { note_read_problem(problem); });
    // The reset range, kept so go_back can restore it when it sends the job back to stage one.
    const Range initial_power = metadata->bounds.power;
    // Past stage one, the tiles that hold the recorded powers already exist, so the bounds from
    // the checkpoint are kept.
    if (resume > CHECKPOINT_LEVEL0) {
        metadata->bounds.power = power;
        if (!left_out_.empty() && left_out_.check_readable_again() > 0) {
            logger_->info("Raw data left out of collection {} can be read now; Force Clean builds it again with it",
                          params.collection_id);
            set_error_message(left_out_.user_text());
        }
    }
    log_collection_information(*metadata);

    int32_t from = resume;
    JobFallback fallback;
    // Each DamagedStageInput sends the job back to an earlier stage, chosen by go_back. The stages
    // then run again from there until they finish or a stop is requested.
    while (true) {
        try {
            if (!run_stages(metadata, from)) {
                return;
            }
            break;
        } catch (const DamagedStageInput &damage) {
            from = go_back(damage, metadata, initial_power, fallback);
        }
    }
    set_state(JobState::COMPLETED);
    end_job();
    logger_->debug("Engine::engine_thread_func() complete");
}

bool Engine::run_stages(const std::shared_ptr<ZLCMetadata> &metadata, int32_t resume) {
    set_stage(JobStage::ONE);
    // A skipped stage one reports its full area, the value that run would reach, so progress reads
    // complete.
    if (resume > CHECKPOINT_LEVEL0) {
        status_.one.value = status_.prep.total_area.load();
    } else {
        process_level_0(metadata);
    }
    if (stopped_after_stage()) {
        return false;
    }
    set_stage(JobStage::TWO);
    pause_before_stage();
    if (resume > CHECKPOINT_STAGE2) {
        status_.two.value = 100.0;
    } else {
        process_level_0_merge(metadata);
    }
    if (stopped_after_stage()) {
        return false;
    }
    set_stage(JobStage::THREE);
    pause_before_stage();
    if (resume > CHECKPOINT_LEVELN) {
        status_.three.value = 100.0;
    } else {
        process_level_N(metadata);
    }
    if (stopped_after_stage()) {
        return false;
    }
    set_stage(JobStage::FINALIZE);
    pause_before_stage();
    const std::string prep_dir = status_.prep_dir_text();
    const JobParams &params = status_.job_params;
    // finalize_step_ is -1 unless the job resumed from a finalize checkpoint or go_back reset it.
    // Finalizer then resumes or repeats its steps according to that value.
    Finalizer finalizer(prep_dir, status_.public_dir_text(), params.collection_id, params.enable_iq, status_.finalize,
                        *records_, logger_);
    {
        // The digests the stages before recorded stay in the finalize checkpoints.
        std::vector<uint8_t> buffer;
        const fb::Checkpoint *root = read_checkpoint(prep_dir, metadata, buffer, logger_);
        // With no readable checkpoint, the finalizer keeps its default digests.
        if (root != nullptr) {
            finalizer.set_input_digests(stage_input_digests(*root));
        }
    }
    finalizer.finalize_and_cleanup(metadata, finalize_step_);
    return true;
}

void Engine::note_went_back(int32_t restart) {
    {
        std::lock_guard lock(status_.mutex);
        const std::string line = fmt::format("Files of this job were found shorter or other than its checkpoint "
                                             "recorded (as a power loss leaves them): the job went back to the start "
                                             "of stage {} and went on from there.",
                                             restart + 1);
        // Appended after any earlier text, such as the left-out notice, rather than replacing it.
        // Stage numbers are shown counting from one.
        status_.error_msg = status_.error_msg.empty() ? line : status_.error_msg + "\n\n" + line;
    }
    update_progress_item();
}

int32_t Engine::go_back(const DamagedStageInput &damage, const std::shared_ptr<ZLCMetadata> &metadata,
                        const Range &initial_power, JobFallback &fallback) {
    // The stage objects are dropped before stages restart, so run_stage builds fresh ones from the
    // rewritten checkpoint.
    release_stage(tiler0_);
    release_stage(merger_);
    release_stage(tiler_n_);
    const std::string prep_dir = status_.prep_dir_text();
    StageInputDigests digests;
    {
        std::vector<uint8_t> buffer;
        const fb::Checkpoint *root = read_checkpoint(prep_dir, metadata, buffer, logger_);
        if (root != nullptr) {
            digests = stage_input_digests(*root);
        }
    }
    // The fallback compares the damage with the recorded digests to pick the stage to redo. The
    // same JobFallback is kept across go_backs within one run_job.
    const int32_t restart = fallback.restart_point(damage, digests, metadata->enableIQ);
    logger_->warn("Going back to the start of stage {}: {}", restart + 1, damage.what());
    // Going back to stage one also restores the reset power range, since stage one will find the
    // powers again. A later restart writes a stage-two checkpoint that keeps the digests, flagged
    // for whether stage three is the restart.
    if (restart == CHECKPOINT_LEVEL0) {
        metadata->bounds.power = initial_power;
        save_simple_checkpoint(prep_dir, metadata, CHECKPOINT_KEY_CREATED, logger_);
    } else {
        save_stage2_checkpoint(prep_dir, metadata, restart == CHECKPOINT_LEVELN, digests, logger_);
    }
    // Any finalize progress is dropped because the stages before it will run again.
    finalize_step_ = -1;
    note_went_back(restart);
    // Stage one from its start: the checkpoint just written holds no level-0 position.
    return restart == CHECKPOINT_LEVEL0 ? CHECKPOINT_KEY_CREATED : restart;
}

bool Engine::stopped_after_stage() {
    const StopReason reason = stop_reason_.load();
    if (reason == StopReason::CONTINUE) {
        return false;
    }
    // Any reason other than CONTINUE ends the job here, between stages, after the current stage
    // has returned.
    if (reason == StopReason::LOW_DISK_SPACE) {
        set_state(JobState::LOW_DISK_SPACE);
        logger_->info("Low disk space detected");
    } else {
        logger_->info("Processing stopped");
        set_state(JobState::STOPPED);
    }
    end_job();
    return true;
}

void Engine::pause_before_stage() {
    std::unique_lock lock(pause_mutex_);
    // Waits the configured pause, or returns as soon as a stop is requested. A pause of 0 returns
    // at once.
    pause_wake_.wait_for(lock, std::chrono::milliseconds(stage_pause_ms_.load()),
                         [&] { return stop_reason_.load() != StopReason::CONTINUE; });
}

int32_t Engine::get_stage_from_checkpoint(std::shared_ptr<ZLCMetadata> &metadata) {
    logger_->debug("Engine::get_stage_from_checkpoint()");
    const std::string prep_dir = status_.prep_dir_text();
    const std::string collection_id = status_.job_params.collection_id;
    std::string uuid;
    CollectionKey key{};
    CollectionIV iv{};
    // After a force clean nothing in prep can be resumed, and the uuid file that a published collection keeps in
    // public would only name a key that the clean has just deleted: the collection is built again from its key
    // set-up, which takes an existing cloud item's key and uuid when there is one.
    const std::string published_dir = status_.job_params.force_clean ? std::string() : status_.public_dir_text();
    // Without a key, no checkpoint can be decrypted, so the job starts from nothing.
    if (!records_->load_existing_encryption_key(uuid, key, iv, prep_dir, collection_id, published_dir)) {
        logger_->info("Failed to load existing encryption key, start over");
        return NO_CHECKPOINT;
    }
    metadata->uuid = uuid;
    metadata->encryption_key = key;
    metadata->encryption_iv = iv;
    std::vector<uint8_t> buffer;
    const fb::Checkpoint *root = read_checkpoint(prep_dir, metadata, buffer, logger_);
    if (root == nullptr) {
        logger_->info("No chkpt found. Starting from beginning");
        logger_->debug("Engine::get_stage_from_checkpoint() complete");
        return NO_CHECKPOINT;
    }
    const int stage = root->stage();
    // The step is read only from a finalize checkpoint that carries finalize data; for every other
    // checkpoint it is 0.
    const int step = stage == CHECKPOINT_FINALIZE && root->finalize() ? root->finalize()->step() : 0;
    std::shared_ptr<ZelCollection> loaded;
    if (stage == CHECKPOINT_FINALIZE && (step == FINALIZE_PUBLISHED || step == FINALIZE_CLEANED)) {
        // Published: the description in clear in public carries the final index hashes and zoom limits.
        logger_->info("Finalize chkpt found with zlc in clear");
        loaded = load_zlc_file(zlc_path(status_.public_dir_text(), metadata->basename), logger_);
    }
    // The encrypted description in prep is used when the job is not yet published, or when the
    // clear copy in public could not be loaded.
    if (!loaded) {
        logger_->debug("Finalize chkpt found with zlc encrypted");
        loaded = load_zlc_file(zlc_path(prep_dir, metadata->basename), logger_, key, iv);
    }
    if (!loaded || !loaded->metadata) {
        logger_->error("Failed to load .zlc file");
        return NO_CHECKPOINT;
    }
    // A description of another collection throws rather than restarting, which would overwrite
    // that collection's files.
    if (loaded->metadata->basename != metadata->basename) {
        throw std::runtime_error("Collection ID mismatch: chkpt vs new");
    }
    // The stored forms never hold the key; the read-back does.
    loaded->metadata->encryption_key = key;
    loaded->metadata->encryption_iv = iv;
    // The caller's pointer is replaced, so from here on run_job works on the loaded description
    // with its bounds and hashes.
    metadata = loaded->metadata;
    {
        std::lock_guard lock(status_.mutex);
        status_.job_params.metadata = metadata;
    }
    // Checkpoint stages from -2 to 3 are the only ones accepted; any other value throws.
    switch (stage) {
    case -2:
        logger_->info("chkpt found. Resuming PrepZlc");
        break;
    case -1:
        logger_->info("chkpt found. Resuming InitZlc");
        break;
    case 0:
        logger_->info("chkpt found. Resuming step 1");
        break;
    case 1:
        logger_->info("chkpt found. Resuming step 2");
        break;
    case 2:
        logger_->info("chkpt found. Resuming step 3");
        break;
    case 3:
        logger_->info("chkpt found. Resuming step 4");
        // Only a finalize checkpoint passes its step on, for finalize_and_cleanup to resume from.
        finalize_step_ = step;
        break;
    default:
        throw std::runtime_error("Impossible condition");
    }
    logger_->debug("Engine::get_stage_from_checkpoint() complete");
    return stage;
}

void Engine::process_level_0(const std::shared_ptr<ZLCMetadata> &metadata) {
    logger_->debug("Engine::process_level_0()");
    status_.one.start_time = unix_time_now();
    // Stage one's tiler gets the same read-problem handler as preparation, so damaged raw data it
    // meets joins the left-out list.
    run_stage(tiler0_, [&] {
        auto tiler =
            std::make_shared<Tiler0>(downloads_dir_, status_.prep_dir_text(), metadata, false, options_.memory_gb);
        tiler->set_read_problem_observer([this](const GuppiReadProblem &problem) { note_read_problem(problem); });
        return tiler;
    })->run(&status_.one);
    release_stage(tiler0_);
    logger_->debug("Engine::process_level_0() complete");
}

void Engine::process_level_0_merge(const std::shared_ptr<ZLCMetadata> &metadata) {
    logger_->debug("Engine::process_level_0_merge()");
    status_.two.start_time = unix_time_now();
    const std::string prep = status_.prep_dir_text();
    TileFileOptions files;
    // The file size limit is overridden only when the option is positive; otherwise
    // TileFileOptions keeps its own default.
    if (options_.max_data_file_bytes > 0)
        files.max_data_file_bytes = options_.max_data_file_bytes;
    run_stage(merger_, [&] {
        // Prep serves as both the input and the output folder of the merge.
        return std::make_shared<Tile0Merger>(prep, prep, metadata, files);
    })->process(status_.two);
    release_stage(merger_);
}

void Engine::process_level_N(const std::shared_ptr<ZLCMetadata> &metadata) {
    logger_->debug("Engine::process_level_N()");
    status_.three.start_time = unix_time_now();
    TilerNOptions tiler_options;
    if (options_.max_data_file_bytes > 0)
        tiler_options.writer.files.max_data_file_bytes = options_.max_data_file_bytes;
    const auto stage = run_stage(tiler_n_, [&] {
        return std::make_shared<TilerN>(metadata, status_.prep_dir_text(), options_.memory_gb, tiler_options);
    });
    stage->process(status_.three);
    // Stage three may go back to its own start without throwing. Its reason is then logged and
    // added to the user's message as a return to stage three.
    if (!stage->went_back().empty()) {
        logger_->warn("Stage 3 went back to its start: {}", stage->went_back());
        note_went_back(CHECKPOINT_LEVELN);
    }
    release_stage(tiler_n_);
}

void Engine::log_collection_information(const ZLCMetadata &metadata) const {
    logger_->info("Collection Information:");
    logger_->info("======================");
    logger_->info("Start time: {}", metadata.timestamp);
    logger_->info("Time range: {}-{} sec", metadata.bounds.time.min, metadata.bounds.time.max);
    logger_->info("Freq range: {}-{} MHz", metadata.bounds.freq.min * 1e-6, metadata.bounds.freq.max * 1e-6);
    logger_->info("Nfft: {}", metadata.nfft);
    logger_->info("Overlap: {}", metadata.overlap);
    logger_->debug("The plane has grid size {} Hz x {} sec", metadata.gridHz, metadata.gridSec);
    // The number of tiles in one level-0 row is the frequency span divided by a tile's width in
    // Hz. Example: 3,000,000 Hz / 1953.125 Hz gives 1536.
    logger_->debug("This collect will have up to {} tiles for each level 0 row",
                   (metadata.bounds.freq.max - metadata.bounds.freq.min) / metadata.gridHz);
    logger_->debug("The tile pixels are {} Hz x {} sec", metadata.gridHz / metadata.tileSize.width,
                   metadata.gridSec / metadata.tileSize.height);
}

} // namespace zelvane
