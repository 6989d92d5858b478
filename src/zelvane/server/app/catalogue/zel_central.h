// The Engine's catalogue controller: the catalogue read on a query thread of its own and grouped into observed
// objects, the user's picked object and next collection, where the Engine writes, and the job controller that makes
// a collection of the chosen files.
//
// Threads: the GUI thread constructs and destroys it, polls current_query every frame and runs every selection,
// next-collection and job operation; the query thread runs the catalogue queries and publishes the grouped objects,
// taking no other lock of this class. Each part keeps its own lock and hands out copies or shared pointers, so no
// caller holds a lock of this class; the GUI thread never waits for a query.
#pragma once

#include "zelvane/server/app/catalogue/catalogue_queries.h"
#include "zelvane/server/app/catalogue/catalogue_reader.h"
#include "zelvane/server/app/catalogue/local_storage.h"
#include "zelvane/server/app/catalogue/next_collection.h"
#include "zelvane/server/app/catalogue/object_selection.h"
#include "zelvane/server/app/catalogue/oda_object.h"
#include "zelvane/server/engine/job/engine.h"
#include "zelvane/server/engine/job_params.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;
struct ConfigStruct;

class ZelCentral {
public:
    static constexpr int32_t QUERY_IDLE = CatalogueReader::QUERY_IDLE;
    static constexpr int32_t QUERY_ODA_TABLE = CatalogueReader::QUERY_ODA_TABLE;
    static constexpr int32_t QUERY_EXTERNAL_TAGS = CatalogueReader::QUERY_EXTERNAL_TAGS;
    static constexpr int32_t QUERY_ODA_LOCAL_FILE = CatalogueReader::QUERY_ODA_LOCAL_FILE;
    static constexpr int32_t QUERY_ODA_CLOUD_FILE = CatalogueReader::QUERY_ODA_CLOUD_FILE;
    static constexpr int32_t PLOT_AXIS_AUTO_FIT = ObjectSelection::PLOT_AXIS_AUTO_FIT;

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

    // Groups the files into objects (prepared and downloaded files marked) and publishes them (query thread, or a
    // test).
    void populate_oda_objects(const std::shared_ptr<ODAFileSet> &files);
    // The published objects (a copy of the shared pointer; a published list is never changed).
    std::shared_ptr<ODAObjectList> objects();
    // Replaces how prepared collections' keys are found. Only while no query runs.
    void set_collection_key_lookup(CatalogueReader::CollectionKeyLookup lookup);

    // Selection and next collection (GUI thread).
    // What the object table does when the user picks an object: it becomes the selection, every file that can be
    // queued becomes allowed, and the plot fits its axes once.
    void select_object(const std::shared_ptr<ODAObject> &object);
    // Empty when added (or refused because its link is unsafe); the file itself when it belongs to another object.
    std::shared_ptr<OpenDataArchiveFile> add_to_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file);
    void remove_from_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file);
    // The "Yes" of the switch popup: the next collection becomes the candidate alone.
    void switch_next_collection_to(const std::shared_ptr<OpenDataArchiveFile> &candidate);
    // Recomputes the next collection's sizes for the job parameters, then the disk figures.
    void estimate_collection_size();
    // What the job panel's Start does: the job controller starts a job on the next collection with the job
    // parameters. False when the collection is empty or a job runs; throws what Engine::start throws for files or
    // parameters it refuses.
    bool start_job();

    ObjectSelection &selection() { return selection_; }
    const NextCollection &next_collection() const { return next_collection_; }
    LocalStorage &storage() { return storage_; }
    // The parameters of the next job, edited in place by the job panel (GUI thread).
    JobParams &job_params() { return job_params_; }
    // The job controller: the GUI thread starts, stops and polls it.
    Engine &engine() { return engine_; }

private:
    // After every change of the next collection: the flags count and which files of the picked object may join.
    void update_neighbors();

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> configuration;
    JobParams job_params_;
    LocalStorage storage_;
    ObjectSelection selection_;
    NextCollection next_collection_;
    Engine engine_;

    std::mutex objects_mutex;
    std::shared_ptr<ODAObjectList> objects_; // under objects_mutex

    CatalogueReader reader;
    // Last: its thread starts when everything it reaches is made, and is joined before anything goes.
    std::unique_ptr<CatalogueQueries> queries;
};

} // namespace zelvane
