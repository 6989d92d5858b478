// The catalogue controller: its parts put together, and the operations that reach more than one of them.
#include "zelvane/server/app/catalogue/zel_central.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/config/config.h"

#include <spdlog/spdlog.h>

namespace zelvane {

// Members are built in declaration order. engine_ copies `login` before reader moves it, because
// engine_ is declared first; reordering those members would hand the job controller an empty
// login. The reader's callback runs populate_oda_objects on the query thread.
ZelCentral::ZelCentral(std::shared_ptr<AnonAwsAuthenticator> login, EngineOptions engine_options)
    : logger(get_logger("ZelCentral")), configuration(Config::config_struct()), job_params_(), storage_(logger),
      engine_(login, std::move(engine_options)),
      reader(std::move(login), logger,
             [this](const std::shared_ptr<ODAFileSet> &files) { populate_oda_objects(files); }) {
    logger->debug("ZelCentral constructor");
    on_config_changed(); // loads the storage, free space included
    // The queue's worker runs reader.run for each kind on the query thread. It is made in the
    // body, after every member it reaches exists.
    queries = std::make_unique<CatalogueQueries>(logger, [this](int32_t kind) { reader.run(kind); });
}

ZelCentral::~ZelCentral() {
    logger->debug("ZelCentral destructor");
    // The query thread is joined here, while every member still exists, so no query can publish
    // objects into a half-destroyed controller.
    queries->stop();
    logger->debug("ZelCentral destructor complete");
}

int32_t ZelCentral::current_query() {
    return queries->current();
}

void ZelCentral::queue_queries(std::initializer_list<int32_t> kinds) {
    queries->queue(kinds);
}

void ZelCentral::request_first_query() {
    // The value is compared exactly and case-sensitively. Any other value queues nothing and only
    // warns, so current_query stays idle.
    const std::string policy = configuration->server_zelvane_public_local;
    if (policy == "require" || policy == "allow") {
        queries->queue({QUERY_ODA_LOCAL_FILE});
    } else if (policy == "prevent") {
        queries->queue({QUERY_ODA_CLOUD_FILE});
    } else {
        logger->warn("Invalid value for server.local. Must be one of require, allow, prevent");
    }
}

bool ZelCentral::wait_for_idle(std::chrono::milliseconds timeout) {
    return queries->wait_for_idle(timeout);
}

void ZelCentral::on_config_changed() {
    storage_.load(*configuration);
}

void ZelCentral::populate_oda_objects(const std::shared_ptr<ODAFileSet> &files) {
    // Grouping runs before the lock is taken, so objects() on the GUI thread only waits for the
    // pointer swap. Holders of the old list keep it alive.
    auto grouped = reader.group(*files);
    std::lock_guard lock(objects_mutex);
    objects_ = std::move(grouped);
}

std::shared_ptr<ODAObjectList> ZelCentral::objects() {
    std::lock_guard lock(objects_mutex);
    return objects_;
}

void ZelCentral::set_collection_key_lookup(CatalogueReader::CollectionKeyLookup lookup) {
    reader.set_key_lookup(std::move(lookup));
}

void ZelCentral::select_object(const std::shared_ptr<ODAObject> &object) {
    selection_.select(object);
}

std::shared_ptr<OpenDataArchiveFile>
ZelCentral::add_to_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file) {
    logger->debug("add_to_next_collection");
    // There are three outcomes. An unsafe link gives nullptr with a warning. A file of another
    // object is handed back so the caller can offer a switch. A file that is added gives nullptr.
    // The caller cannot tell refused from added by the return value alone.
    if (!has_safe_download_link(*file)) {
        logger->warn("add_to_next_collection: file {} has an unsafe download link and cannot be queued", file->index);
        return nullptr;
    }
    if (!next_collection_.admits(*file, *logger)) {
        logger->debug("switch_object. Returning item");
        return file;
    }
    // After any change, the neighbor rule runs first and the size estimate second; remove and
    // switch_to keep the same order.
    next_collection_.add(file);
    update_neighbors();
    estimate_collection_size();
    logger->debug("{} items in next_collection", next_collection_.size());
    return nullptr;
}

void ZelCentral::remove_from_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file) {
    next_collection_.remove(file);
    update_neighbors();
    estimate_collection_size();
    logger->debug("{} items in next_collection", next_collection_.size());
}

void ZelCentral::switch_next_collection_to(const std::shared_ptr<OpenDataArchiveFile> &candidate) {
    next_collection_.switch_to(candidate);
    update_neighbors();
    estimate_collection_size();
}

void ZelCentral::update_neighbors() {
    // The generation rises even when no object is selected, so views also redraw for
    // `in_next_collection` changes. Only the selected object's files get their `allowed` flags
    // recomputed.
    selection_.files_changed();
    if (const auto selected = selection_.selected()) {
        next_collection_.apply_neighbor_rule(*selected, *logger);
    }
}

void ZelCentral::estimate_collection_size() {
    // The collection's sizes are recomputed before the disk figures are refreshed.
    next_collection_.estimate(job_params_);
    storage_.update_disk_space();
}

bool ZelCentral::start_job() {
    // files() returns a copy taken under the collection's lock, so the engine gets a fixed set
    // even if the collection changes afterwards.
    const ODAFileSet files = next_collection_.files();
    if (files.empty()) {
        logger->warn("start_job: no files in the next collection");
        return false;
    }
    return engine_.start(files, job_params_);
}

} // namespace zelvane
