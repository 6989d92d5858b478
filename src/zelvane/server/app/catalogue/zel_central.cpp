// The catalogue controller: query thread, catalogue sources, grouping and the next collection.
#include "zelvane/server/app/catalogue/zel_central.h"

#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/cloud/s3_client.h"
#include "zelvane/common/config.h"
#include "zelvane/common/hashing.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/utilities.h"
#include "zelvane/common/zlc_file.h"
#include "zelvane/server/app/catalogue/catalogue_file.h"
#include "zelvane/server/app/catalogue/neighbor_rule.h"
#include "zelvane/server/engine/collection_key.h"
#include "zelvane/server/engine/collection_records.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <stdexcept>

namespace zelvane {
namespace fs = std::filesystem;

ZelCentral::ZelCentral(std::shared_ptr<AnonAwsAuthenticator> login_in, EngineOptions engine_options)
    : job_params(), local_backend(default_local_backend_config()), engine(login_in, std::move(engine_options)),
      configuration(Config::config_struct()) {
    logger = get_logger("ZelCentral");
    key_lookup = [this](const std::string &prep_dir, const std::string &id, CollectionKey &key, CollectionIV &iv) {
        const CollectionRecords records(login ? login->get_dynamodb_client() : nullptr, logger);
        std::string uuid;
        return records.load_existing_encryption_key(uuid, key, iv, prep_dir, id);
    };
    logger->debug("ZelCentral constructor");
    on_config_changed();
    login = std::move(login_in);
    update_disk_space();
    query_thread = std::make_unique<std::thread>(&ZelCentral::handle_queries, this);
}

ZelCentral::~ZelCentral() {
    logger->debug("ZelCentral destructor");
    {
        // Set under the mutex so that the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(query_mutex);
        stop_requested = true;
    }
    query_condition.notify_all();
    logger->debug("ZelCentral destructor: requested stop");
    if (query_thread && query_thread->joinable()) {
        logger->debug("ZelCentral destructor: joining thread");
        query_thread->join();
        logger->debug("ZelCentral destructor: joined thread");
    }
    query_thread.reset();
    {
        std::lock_guard lock(query_mutex);
        pending_queries.clear();
    }
    login.reset();
    logger->debug("ZelCentral destructor complete");
}

int32_t ZelCentral::current_query() {
    std::lock_guard lock(query_mutex);
    return current_query_kind;
}

void ZelCentral::queue_queries(std::initializer_list<int32_t> kinds) {
    {
        std::lock_guard lock(query_mutex);
        pending_queries.insert(kinds.begin(), kinds.end());
    }
    query_condition.notify_all();
}

void ZelCentral::request_first_query() {
    {
        std::lock_guard lock(query_mutex);
        const std::string policy = configuration->server_zelvane_public_local;
        if (policy == "require" || policy == "allow") {
            pending_queries.insert(QUERY_ODA_LOCAL_FILE);
        } else if (policy == "prevent") {
            pending_queries.insert(QUERY_ODA_CLOUD_FILE);
        } else {
            logger->warn("Invalid value for server.local. Must be one of require, allow, prevent");
        }
    }
    query_condition.notify_all();
}

bool ZelCentral::wait_for_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(query_mutex);
    return query_condition.wait_for(lock, timeout,
                                    [this] { return pending_queries.empty() && current_query_kind == QUERY_IDLE; });
}

void ZelCentral::handle_queries() {
    logger->debug("handle_queries");
    while (!stop_requested) {
        int32_t kind = QUERY_IDLE;
        {
            std::unique_lock lock(query_mutex);
            while (pending_queries.empty()) {
                query_condition.wait_for(lock, std::chrono::seconds(1));
                if (stop_requested) {
                    return;
                }
            }
            kind = *pending_queries.begin();
            pending_queries.erase(pending_queries.begin());
            current_query_kind = kind;
        }
        logger->debug("handle_queries: Got query request {}", kind);
        try {
            run_query(kind);
        } catch (const std::exception &e) {
            logger->error("Exception in handle_queries: {}", e.what());
        }
        logger->debug("handle_queries complete. notify idle");
        {
            std::lock_guard lock(query_mutex);
            current_query_kind = QUERY_IDLE;
        }
        query_condition.notify_all();
    }
}

void ZelCentral::run_query(int32_t kind) {
    switch (kind) {
    case QUERY_IDLE:
        logger->debug("handle_queries: How was an idle query added to the queue?");
        break;
    case QUERY_ODA_TABLE:
        query_open_data_archive();
        break;
    case QUERY_EXTERNAL_TAGS:
        logger->error("query_external_tags_worker currently disabled");
        break;
    case QUERY_ODA_LOCAL_FILE:
        query_oda_local_fbs();
        break;
    case QUERY_ODA_CLOUD_FILE:
        query_open_data_archive_s3_fbs_worker();
        break;
    default:
        logger->critical("IMPLEMENT ME");
        break;
    }
}

void ZelCentral::on_config_changed() {
    {
        auto lock = Config::lock_record();
        const auto &backends = configuration->server_local_backends;
        const auto index = static_cast<size_t>(configuration->server_current_local_backend);
        if (index < backends.size()) {
            local_backend = backends[index];
        }
    }
    data_directory = local_backend.data_directory_path().string();
    update_disk_space();
}

void ZelCentral::update_disk_space() {
    const fs::path path = local_backend.data_directory_path();
    std::error_code error;
    const bool present = fs::exists(path, error);
    if (error) {
        throw fs::filesystem_error("exists", path, error);
    }
    disk_free_gb = 0.0;
    disk_capacity_gb = 0.0;
    if (!present) {
        logger->info("update_disk_space: path {} does not exist", path.string());
        return;
    }
    const fs::space_info space = fs::space(path, error);
    if (error) {
        logger->error("update_disk_space: {}", error.message());
        return;
    }
    disk_free_gb = static_cast<double>(space.available) * 1e-9;
    disk_capacity_gb = static_cast<double>(space.capacity) * 1e-9;
}

fs::path ZelCentral::catalogue_path() const {
    return fs::path(Config::snapshot()->share_path) / CATALOGUE_FILE_NAME;
}

void ZelCentral::query_open_data_archive() {
    const auto client = login ? login->get_dynamodb_client() : nullptr;
    if (!client) {
        logger->error("query_open_data_archive_worker failed: {}", "no cloud login");
        return;
    }
    ScanRequest request;
    request.table = "OpenDataArchive";
    request.limit = 100;
    const auto outcome = client->scan(request);
    if (!outcome) {
        logger->error("query_open_data_archive_worker failed: {}", outcome.get_error().message);
        return;
    }
    const auto &items = outcome.get_result().items;
    logger->debug("query_open_data_archive found {} items", items.size());
    auto files = std::make_shared<ODAFileSet>();
    uint64_t index = 0;
    for (const auto &item : items) {
        auto file = OpenDataArchiveFile::from_item(item);
        file->index = index++;
        files->insert(std::move(file));
    }
    logger->debug("query_open_data_archive_worker returned {} items", files->size());
    populate_oda_objects(files);
}

void ZelCentral::read_catalogue_file(const std::string &path, const char *worker, const char *done_text) {
    const auto bytes = read_catalogue_bytes(path);
    if (!bytes) {
        logger->error("Failed to open {}", path);
        return;
    }
    // The local file is trusted by content, but a damaged one must never make the reader leave the buffer.
    if (!verify_catalogue_buffer(*bytes)) {
        logger->error("Could not verify {}", path);
        return;
    }
    logger->debug("Reading data from {}", path);
    const auto files = catalogue_files_from_buffer(*bytes);
    logger->debug("{} returned {} items", worker, files->size());
    populate_oda_objects(files);
    logger->debug("{}", done_text);
}

void ZelCentral::query_oda_local_fbs() {
    logger->debug("query_oda_local_fbs");
    const std::string path = catalogue_path().string();
    if (!file_exists(path)) {
        logger->error("{} doesn't exist. Cannot perform query", path);
        return;
    }
    read_catalogue_file(path, "query_open_data_archive_local_fbs_worker",
                        "query_open_data_archive_local_fbs_worker complete.");
}

void ZelCentral::query_open_data_archive_s3_fbs_worker() {
    const std::string path = catalogue_path().string();
    const std::string bucket = login ? login->settings().catalogue_bucket : std::string();
    if (!login || !login->get_s3_client()) {
        logger->error("{} cannot be refreshed without a cloud login. Cannot perform query", path);
        return;
    }
    std::string local_digest;
    if (file_exists(path)) {
        local_digest = md5_file_hex(path);
        logger->debug("current oda_file_valid.fb from s3 md5sum = {}", local_digest);
    }
    bool matched = false;
    for (int round = 0; round < 3; ++round) {
        if (s3_md5sum(bucket, CATALOGUE_OBJECT_KEY) == local_digest) {
            matched = true;
            break;
        }
        logger->debug("oda_file_valid.fb md5sum differs");
        if (!download_s3_to_file(bucket, CATALOGUE_OBJECT_KEY, path, true)) {
            logger->error("{} download failed. Cannot perform query", path);
            return;
        }
        local_digest = md5_file_hex(path);
    }
    if (!matched && s3_md5sum(bucket, CATALOGUE_OBJECT_KEY) != local_digest) {
        logger->error("{} download failed. Cannot perform query", path);
        return;
    }
    logger->debug("oda_file_valid.fb md5sum matches");
    read_catalogue_file(path, "query_open_data_archive_s3_fbs_worker",
                        "query_open_data_archive_s3_fbs_worker complete");
}

std::string ZelCentral::s3_md5sum(const std::string &bucket, const std::string &key) {
    const auto client = login ? login->get_s3_client() : nullptr;
    if (!client) {
        logger->error("s3_md5sum failed: {}", "no cloud login");
        return {};
    }
    const auto outcome = client->head_object(bucket, key);
    if (!outcome) {
        logger->error("s3_md5sum failed: {}", outcome.get_error().message);
        return {};
    }
    return outcome.get_result().metadata.at("md5");
}

bool ZelCentral::download_s3_to_file(const std::string &bucket, const std::string &key, const std::string &local_path,
                                     bool force) {
    logger->debug("download_s3_to_file{}", key);
    if (file_exists(local_path) && !force) {
        logger->debug("{} already exists. Skipping download", local_path);
        return true;
    }
    const auto client = login ? login->get_s3_client() : nullptr;
    if (!client) {
        logger->error("download_s3_to_file: Failed to download {}: {}", key, "no cloud login");
        return false;
    }
    logger->debug("Downloading {} to {}", key, local_path);
    const std::string partial = local_path + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
        logger->error("download_s3_to_file: Failed to open {}", partial);
        return false;
    }
    const auto outcome = client->get_object_streamed(bucket, key, [&out](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(out);
    });
    out.close();
    std::error_code ignored;
    if (!outcome) {
        logger->error("download_s3_to_file: Failed to download {}: {}", key, outcome.get_error().message);
        fs::remove(partial, ignored);
        return false;
    }
    if (!out) {
        logger->error("download_s3_to_file: Failed to write {}", partial);
        fs::remove(partial, ignored);
        return false;
    }
    std::error_code error;
    fs::rename(partial, local_path, error);
    if (error) {
        logger->error("download_s3_to_file: Failed to open {}", local_path);
        fs::remove(partial, ignored);
        return false;
    }
    logger->debug("Downloaded {} to {}", key, local_path);
    return true;
}

void ZelCentral::populate_oda_objects(const std::shared_ptr<ODAFileSet> &files) {
    const auto config = Config::snapshot();
    std::set<std::string> prepared;
    for (const auto &backend : config->server_local_backends) {
        const fs::path prep = backend.prep_path();
        if (!fs::exists(prep)) {
            logger->info("populate_oda_objects: prep_dir {} does not exist", prep.string());
            continue;
        }
        for (const auto &entry : fs::directory_iterator(prep)) {
            if (entry.path().extension() != ".zlc") {
                continue;
            }
            const std::string path = entry.path().string();
            logger->debug("populate_oda_objects: reading {}", path);
            CollectionKey key{};
            CollectionIV iv{};
            bool found = false;
            try {
                found = key_lookup && key_lookup(prep.string(), entry.path().stem().string(), key, iv);
            } catch (const std::runtime_error &) {
                found = false;
            } catch (const std::invalid_argument &) {
                found = false; // a stray ".zlc" whose name is no collection id
            }
            if (!found) {
                logger->debug("Failed to load encryption key for {}", path);
                continue;
            }
            const auto collection = load_zlc_file(path, logger, key, iv);
            if (!collection || !collection->metadata) {
                logger->error("populate_oda_objects: failed to load {}", path);
                continue;
            }
            for (const auto &raw : collection->metadata->iqFiles) {
                logger->debug("populate_oda_objects: adding {}", raw.filename);
                prepared.insert(raw.filename);
            }
        }
    }
    std::set<std::string> downloaded;
    for (const auto &backend : config->server_local_backends) {
        const fs::path downloads = backend.downloads_dir();
        if (!fs::exists(downloads)) {
            logger->info("populate_oda_objects: download directory {} does not exist", downloads.string());
            continue;
        }
        for (const auto &entry : fs::directory_iterator(downloads)) {
            if (entry.path().extension() == ".raw") {
                logger->debug("populate_oda_objects: adding {}", entry.path().string());
                downloaded.insert(entry.path().filename().string());
            }
        }
    }
    logger->debug("populate_oda_objects...");
    auto objects = group_oda_objects(*files, prepared, downloaded);
    std::lock_guard lock(oda_objects_mutex);
    oda_objects = std::move(objects);
}

std::shared_ptr<ODAObjectList> ZelCentral::objects() {
    std::lock_guard lock(oda_objects_mutex);
    return oda_objects;
}

void ZelCentral::select_object(const std::shared_ptr<ODAObject> &object) {
    std::lock_guard lock(selection_mutex);
    selected_object = object;
    plot_axis_flags = PLOT_AXIS_AUTO_FIT;
    ++file_flags_generation;
    if (object) {
        for (const auto &f : *object->files) {
            f->allowed = has_safe_download_link(*f);
        }
    }
}

std::shared_ptr<OpenDataArchiveFile>
ZelCentral::add_to_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file) {
    logger->debug("add_to_next_collection");
    if (!has_safe_download_link(*file)) {
        logger->warn("add_to_next_collection: file {} has an unsafe download link and cannot be queued", file->index);
        return nullptr;
    }
    bool foreign = false;
    {
        std::lock_guard lock(next_collection_mutex);
        if (!next_collection_object.empty()) {
            logger->debug("next collection object is {}", next_collection_object);
            foreign = file->object != next_collection_object;
        } else {
            logger->debug("next collection object is empty. Setting to {}", file->object);
            next_collection_object = file->object;
        }
    }
    if (foreign) {
        logger->debug("switch_object. Returning item");
        return file;
    }
    std::lock_guard lock(next_collection_mutex);
    if (file->object != next_collection_object) {
        throw std::runtime_error("DEVELOPER ERROR. next_collection_object != item->object");
    }
    file->in_next_collection = true;
    next_collection.insert(file);
    update_neighbors();
    estimate_collection_size();
    logger->debug("{} items in next_collection", next_collection.size());
    return nullptr;
}

void ZelCentral::remove_from_next_collection(const std::shared_ptr<OpenDataArchiveFile> &file) {
    std::lock_guard lock(next_collection_mutex);
    file->in_next_collection = false;
    next_collection.erase(file);
    if (next_collection.empty()) {
        next_collection_object.clear();
    }
    update_neighbors();
    estimate_collection_size();
    logger->debug("{} items in next_collection", next_collection.size());
}

void ZelCentral::switch_next_collection_to(const std::shared_ptr<OpenDataArchiveFile> &candidate) {
    std::lock_guard lock(next_collection_mutex);
    for (const auto &f : next_collection) {
        f->in_next_collection = false;
    }
    next_collection.clear();
    next_collection_object = candidate->object;
    candidate->in_next_collection = true;
    next_collection.insert(candidate);
    update_neighbors();
    estimate_collection_size();
}

bool ZelCentral::start_job() {
    std::lock_guard lock(next_collection_mutex);
    if (next_collection.empty()) {
        logger->warn("start_job: no files in the next collection");
        return false;
    }
    return engine.start(next_collection, job_params);
}

void ZelCentral::update_neighbors() {
    ++file_flags_generation;
    if (selected_object) {
        apply_neighbor_rule(*selected_object->files, next_collection, *logger);
    }
}

void ZelCentral::estimate_collection_size() {
    const auto estimate = estimate_next_collection(next_collection, job_params.download_only, job_params.enable_iq);
    download_size_gb = estimate.download_gb;
    estimated_size_gb = estimate.needed_gb;
    update_disk_space();
}

} // namespace zelvane
