// The Engine's catalogue controller: reads the archive catalogue on a query thread of its own, groups it into
// observed objects and keeps the user's choice of files for the next collection.
//
// Threads: the GUI thread constructs and destroys it, polls current_query every frame and runs every selection and
// next-collection operation; the query thread runs the catalogue handlers and publishes the grouped objects under
// oda_objects_mutex, taking no other lock of this class. Lock order on the GUI thread: oda_objects_mutex, then
// selection_mutex, then next_collection_mutex. The GUI thread never waits for a query.
#pragma once

#include "zelvane/common/config_struct.h"
#include "zelvane/common/local_backend_config.h"
#include "zelvane/common/zlc_metadata.h"
#include "zelvane/server/app/catalogue/oda_object.h"
#include "zelvane/server/engine/job/engine.h"
#include "zelvane/server/engine/job_params.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;

class ZelCentral {
public:
    enum QueryKind : int32_t {
        QUERY_IDLE = 0,
        QUERY_ODA_TABLE = 1,
        QUERY_EXTERNAL_TAGS = 2,
        QUERY_ODA_LOCAL_FILE = 4,
        QUERY_ODA_CLOUD_FILE = 5,
    };
    // Value of plot_axis_flags that makes the file-bounds plot fit its axes to the files on its next frame.
    static constexpr int32_t PLOT_AXIS_AUTO_FIT = 2048;

    // Finds the key and IV of a prepared collection (prep folder, collection id); false when there are none.
    using CollectionKeyLookup =
        std::function<bool(const std::string &prep_dir, const std::string &id, CollectionKey &, CollectionIV &)>;

    // `login` is empty for local-only work; the job controller gets the same login and `engine_options`. Starts the
    // query thread. Throws what Config::config_struct throws when no configuration is installed, and
    // std::system_error when the thread cannot start.
    explicit ZelCentral(std::shared_ptr<AnonAwsAuthenticator> login, EngineOptions engine_options = {});
    // Stops and joins the query thread (a running query ends first, queued ones are dropped), then the job
    // controller stops its job.
    ~ZelCentral();
    ZelCentral(const ZelCentral &) = delete;
    ZelCentral &operator=(const ZelCentral &) = delete;

    // The kind being run; 0 while idle.
    int32_t current_query();
    // Queues the local catalogue file ("require", "allow") or its refresh from cloud storage ("prevent").
    void request_first_query();
    // Adds the kinds to the queue in one step (each held at most once) and wakes the query thread.
    void queue_queries(std::initializer_list<int32_t> kinds);
    // Waits until the queue is empty and no query runs; false when the time passed first.
    bool wait_for_idle(std::chrono::milliseconds timeout);
    // Takes the current local backend, its data directory and disk figures from the configuration.
    void on_config_changed();
    // Free and total space of the data directory's volume in GB; both 0 when it does not exist or cannot be asked.
    void update_disk_space();

    // Query handlers (query thread).
    void query_open_data_archive();
    void query_oda_local_fbs();
    void query_open_data_archive_s3_fbs_worker();
    // The "md5" metadata of a storage object; empty text when the request fails. Throws std::out_of_range when the
    // object carries no such entry.
    std::string s3_md5sum(const std::string &bucket, const std::string &key);
    // Streams a storage object to `local_path` through "<path>.partial" and a rename, so that a failed transfer
    // leaves the previous file. True when the file was written (or exists and `force` is false).
    bool download_s3_to_file(const std::string &bucket, const std::string &key, const std::string &local_path,
                             bool force);
    // Marks prepared and downloaded files, groups the files into objects and publishes them (query thread).
    void populate_oda_objects(const std::shared_ptr<ODAFileSet> &files);

    // Selection and next collection (GUI thread).
    // What the object table does when the user picks an object: it becomes the selection, every file that can be
    // queued becomes allowed, and the plot fits its axes once.
    void select_object(const std::shared_ptr<ODAObject> &object);
    // Empty when added (or refused because its link is unsafe); the file itself when it belongs to another object.
    std::shared_ptr<OpenDataArchiveFile> add_to_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file);
    void remove_from_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file);
    // The "Yes" of the switch popup: the next collection becomes the candidate alone.
    void switch_next_collection_to(const std::shared_ptr<OpenDataArchiveFile> &candidate);
    // With next_collection_mutex held.
    void update_neighbors();
    // What the job panel's Start does: the job controller starts a job on the next collection with the job
    // parameters, both copied under next_collection_mutex. False when the collection is empty or a job runs; throws
    // what Engine::start throws for files or parameters it refuses.
    bool start_job();
    void estimate_collection_size();

    // The published objects (copy of the shared pointer, taken under oda_objects_mutex).
    std::shared_ptr<ODAObjectList> objects();
    // The catalogue file in the share directory.
    std::filesystem::path catalogue_path() const;
    // Replaces how prepared collections' keys are found (the default asks the collection records: the cloud item
    // with a login, the key file of the prep folder without). Only while no query runs.
    void set_collection_key_lookup(CollectionKeyLookup lookup) { key_lookup = std::move(lookup); }

    std::mutex next_collection_mutex;
    ODAFileSet next_collection;
    std::string next_collection_object;
    double download_size_gb = 0.0;
    double estimated_size_gb = 0.0;
    double disk_free_gb = 0.0;
    double disk_capacity_gb = 0.0;
    JobParams job_params;
    LocalBackendConfig local_backend;
    std::string data_directory;

    std::mutex oda_objects_mutex;
    std::shared_ptr<ODAObjectList> oda_objects;

    std::mutex selection_mutex;
    int32_t plot_axis_flags = 0;
    std::shared_ptr<ODAObject> selected_object;
    // Counts the changes of the files' `allowed` and `in_next_collection` flags (GUI thread), so that views redraw
    // from their own copy while nothing changed.
    uint64_t file_flags_generation = 0;

    // The job controller: the GUI thread starts, stops and polls it.
    Engine engine;

private:
    void handle_queries();
    void run_query(int32_t kind);
    // Reads the catalogue file, checks it and hands its files on; `worker` names the handler in the log lines.
    void read_catalogue_file(const std::string &path, const char *worker, const char *done_text);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> configuration;
    std::unique_ptr<std::thread> query_thread;
    std::mutex query_mutex;
    std::condition_variable query_condition;
    std::set<int32_t> pending_queries;
    int32_t current_query_kind = QUERY_IDLE;
    std::shared_ptr<AnonAwsAuthenticator> login;
    std::atomic<bool> stop_requested{false};
    CollectionKeyLookup key_lookup;
};

} // namespace zelvane
