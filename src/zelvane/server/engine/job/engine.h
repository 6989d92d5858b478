// The job controller: runs one job at a time on a thread of its own, from the raw files of the downloads folder to a
// collection published in public, through the steps DOWNLOAD, PREP, ONE, TWO, THREE and FINALIZE, resuming at the
// step its checkpoint names.
#pragma once

#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/collection_key.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/disk_space_monitor.h"
#include "zelvane/server/engine/job/engine_status.h"
#include "zelvane/server/engine/job/left_out_raw_data.h"
#include "zelvane/server/engine/open_data_archive_file.h"
#include "zelvane/server/engine/raw_file_fetcher.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;
class CollectionRecords;
class JobFallback;
class Tiler0;
class Tile0Merger;
class TilerN;
struct ConfigStruct;
struct ZLCMetadata;

struct EngineOptions {
    // The DOWNLOAD step; by default the files must already be in the downloads folder (LocalRawFiles).
    std::shared_ptr<RawFileFetcher> fetcher;
    // The pause before stages TWO, THREE and FINALIZE, which lets the panel show each stage; a stop cuts it short.
    std::chrono::milliseconds stage_pause{1000};
    // Stage memory budget in GB; 0 or less: the configured memory limit.
    float memory_gb = -1.0f;
    // Replacements of the collection's random uuid and key (tests that compare runs byte for byte).
    std::function<std::string()> new_collection_uuid;
    KeyGenerator key_generator;
    // Called on the job thread after every change of stage, once the progress item is written (tests).
    std::function<void(JobStage)> on_stage;
    // Called on the writing thread after every write of the progress item that succeeded (tests).
    std::function<void()> on_progress_item;
    // The free space the disk-space monitor reads (the file system's by default) and its tick (tests).
    DiskSpaceMonitor::FreeSpaceSource free_space;
    std::chrono::milliseconds disk_tick{1000};
    // The size limit of the merged and the pyramid's data files, 0 for the collection format's (tests that make a
    // job roll over to further data files).
    uint64_t max_data_file_bytes = 0;
};

// No resume point: the job starts with the key set-up.
inline constexpr int32_t NO_CHECKPOINT = INT32_MIN;

// Threads: the GUI thread calls start, request_stop and the getters and never waits on a job; the job thread runs
// every step and the stage objects. request_stop may be called from any thread. A Config must be installed.
class Engine {
public:
    // `login` empty: local-only work (no cloud items; the collection key stays in the prep folder).
    explicit Engine(std::shared_ptr<AnonAwsAuthenticator> login, EngineOptions options = {});
    // Stops the job (ENGINE_DESTRUCT) and joins its thread.
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Starts a job on `files` with `params`; false when a job is running. Throws (and leaves the Engine able to start
    // again) for files whose sample rates differ ("Sample rate is inconsistent!"), a frequency resolution or sample
    // time that is not a positive number, a frequency resolution coarser than the sample rate, a missing local data
    // directory or folders that cannot be made.
    bool start(const ODAFileSet &files, const JobParams &params);
    // Returns at once; the running stage sees the request at its next polling point.
    void request_stop(StopReason reason);

    // Sets the stage under the engine mutex and writes the progress item (the DOWNLOAD step uses it).
    void set_stage(JobStage stage);
    void set_error_message(const std::string &message);

    // The state when `stage` is the current stage, otherwise IDLE. No lock.
    JobState stage_status(JobStage stage) const;
    bool is_running() const { return running_.load(); }
    JobState state() const { return status_.state.load(); }
    JobStage stage() const { return status_.stage.load(); }
    const EngineStatus &status() const { return status_; }
    EngineStatus &status() { return status_; }

    // Changes the pause before stages TWO, THREE and FINALIZE from the next pause on.
    void set_stage_pause(std::chrono::milliseconds pause) { stage_pause_ms_ = pause.count(); }

    // Waits until the last job's thread has finished its final write, or the time passed; true when it has. For
    // callers other than the GUI thread.
    bool wait_until_idle(std::chrono::milliseconds timeout) const;

    // Writes the job's item to "EngineProgress"; nothing without a cloud login. Never throws for a failed write.
    void update_progress_item();

    // Deletes the regular files of `prep_dir` and of its "fragmented" folder whose names contain `collection_id`.
    // Deletes nothing, after an error line, when `collection_id` is not a collection basename.
    static void force_clean(const std::string &prep_dir, const std::string &collection_id,
                            const std::shared_ptr<spdlog::logger> &logger);

    // The user's message about a failed job; `detail` (the error) is added at its end when not empty.
    static std::string failure_text(bool unknown_error, const std::string &detail);

private:
    void prepare_job(const ODAFileSet &files, const JobParams &params);
    void engine_thread_func();
    void run_job();
    int32_t get_stage_from_checkpoint(std::shared_ptr<ZLCMetadata> &metadata);
    void process_level_0(const std::shared_ptr<ZLCMetadata> &metadata);
    void process_level_0_merge(const std::shared_ptr<ZLCMetadata> &metadata);
    void process_level_N(const std::shared_ptr<ZLCMetadata> &metadata);
    void log_collection_information(const ZLCMetadata &metadata) const;

    // Makes a stage object under the stage mutex and keeps it in `slot` while it runs, so that a stop request finds
    // it; a stop asked for before it existed reaches it at once.
    template <typename Stage, typename Make> std::shared_ptr<Stage> run_stage(std::shared_ptr<Stage> &slot, Make make) {
        std::lock_guard lock(stage_mutex_);
        slot = make();
        if (stop_reason_.load() != StopReason::CONTINUE) {
            slot->request_stop();
        }
        return slot;
    }
    template <typename Stage> void release_stage(std::shared_ptr<Stage> &slot) {
        std::lock_guard lock(stage_mutex_);
        slot.reset();
    }
    // Tells the user in the job's message which raw data the collection lacks.
    void note_read_problem(const GuppiReadProblem &problem);
    void set_state(JobState state);
    bool stopped_after_stage();
    // Stages one to three and the finalize, each from `resume` on; false when the job stopped after a stage.
    bool run_stages(const std::shared_ptr<ZLCMetadata> &metadata, int32_t resume);
    // After a stage found its input damaged: records in the checkpoint the point the job goes back to (chosen by
    // `fallback`) and returns the resume value for it. Throws when no earlier point is left in this run.
    int32_t go_back(const DamagedStageInput &damage, const std::shared_ptr<ZLCMetadata> &metadata,
                    const Range &initial_power, JobFallback &fallback);
    // Tells in the job's message that the job went back to the start of `restart`'s stage.
    void note_went_back(int32_t restart);
    void pause_before_stage();
    void end_job();

    EngineStatus status_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<const ConfigStruct> config_;
    EngineOptions options_;
    std::atomic<StopReason> stop_reason_{StopReason::CONTINUE};
    std::mutex start_mutex_;
    std::atomic<bool> running_{false};
    std::thread job_thread_;
    // Watches the downloads folder's volume while a job runs; stops the job with LOW_DISK_SPACE.
    std::unique_ptr<DiskSpaceMonitor> monitor_;

    std::mutex stage_mutex_;
    std::shared_ptr<Tiler0> tiler0_;
    std::shared_ptr<Tile0Merger> merger_;
    std::shared_ptr<TilerN> tiler_n_;

    std::shared_ptr<AnonAwsAuthenticator> login_;
    std::string downloads_dir_;
    std::unique_ptr<CollectionRecords> records_;
    int finalize_step_ = -1;  // the finalize checkpoint's step the job resumed from, -1 for none
    LeftOutRawData left_out_; // of the running job
    std::string left_out_file_;

    // Wakes the pause between stages on a stop request.
    std::atomic<int64_t> stage_pause_ms_{1000};
    std::mutex pause_mutex_;
    std::condition_variable pause_wake_;
    // Set when the job thread has written its last state.
    mutable std::mutex idle_mutex_;
    mutable std::condition_variable idle_changed_;
    bool thread_done_ = true;
};

} // namespace zelvane
