// The catalogue's sources (the local catalogue file, its copy in cloud storage, the archive table) and the grouping
// of their files into objects, with the prepared and downloaded files marked.
#include "zelvane/server/app/catalogue/catalogue_reader.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/utilities.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/cloud/s3_client.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/app/catalogue/catalogue_file.h"
#include "zelvane/server/engine/collection_key.h"
#include "zelvane/server/engine/collection_records.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <stdexcept>

namespace zelvane {
namespace fs = std::filesystem;

// `login` may be null; each cloud query then logs the missing login and returns without calling
// on_files.
CatalogueReader::CatalogueReader(std::shared_ptr<AnonAwsAuthenticator> login_, std::shared_ptr<spdlog::logger> logger_,
                                 std::function<void(const std::shared_ptr<ODAFileSet> &)> on_files_)
    : login(std::move(login_)), logger(std::move(logger_)), on_files(std::move(on_files_)) {
    // Builds a CollectionRecords for each lookup, with no database client when there is no login.
    // The uuid the loader fills is discarded, and only key and iv are passed back.
    key_lookup = [this](const std::string &prep_dir, const std::string &id, CollectionKey &key, CollectionIV &iv) {
        const CollectionRecords records(login ? login->get_dynamodb_client() : nullptr, logger);
        std::string uuid;
        return records.load_existing_encryption_key(uuid, key, iv, prep_dir, id);
    };
}

CatalogueReader::~CatalogueReader() = default;

// Maps a query kind to its worker. The workers hand files to on_files only when they succeed.
void CatalogueReader::run(int32_t kind) {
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

fs::path CatalogueReader::catalogue_path() {
    // The share path comes from a fresh configuration snapshot on each call, so a changed path
    // applies to the next query.
    return fs::path(Config::snapshot()->share_path) / CATALOGUE_FILE_NAME;
}

void CatalogueReader::query_open_data_archive() {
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
    // Each file's index is its position in the scan result.
    uint64_t index = 0;
    for (const auto &item : items) {
        auto file = OpenDataArchiveFile::from_item(item);
        file->index = index++;
        files->insert(std::move(file));
    }
    logger->debug("query_open_data_archive_worker returned {} items", files->size());
    on_files(files);
}

void CatalogueReader::read_catalogue_file(const std::string &path, const char *worker, const char *done_text) {
    // Read, then verify, then parse: catalogue_files_from_buffer reads the buffer unchecked, so it
    // must only see bytes that passed verification.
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
    on_files(files);
    logger->debug("{}", done_text);
}

void CatalogueReader::query_oda_local_fbs() {
    logger->debug("query_oda_local_fbs");
    const std::string path = catalogue_path().string();
    // Checked first so that a missing file gets its own message instead of the generic open
    // failure.
    if (!file_exists(path)) {
        logger->error("{} doesn't exist. Cannot perform query", path);
        return;
    }
    read_catalogue_file(path, "query_open_data_archive_local_fbs_worker",
                        "query_open_data_archive_local_fbs_worker complete.");
}

void CatalogueReader::query_open_data_archive_s3_fbs_worker() {
    const std::string path = catalogue_path().string();
    // Empty without a login; the check just below ends the query before the bucket is used.
    const std::string bucket = login ? login->settings().catalogue_bucket : std::string();
    if (!login || !login->get_s3_client()) {
        logger->error("{} cannot be refreshed without a cloud login. Cannot perform query", path);
        return;
    }
    std::string local_digest;
    // Without a local file the digest stays empty, so any non-empty remote digest forces a
    // download in the first round.
    if (file_exists(path)) {
        local_digest = md5_file_hex(path);
        logger->debug("current oda_file_valid.fb from s3 md5sum = {}", local_digest);
    }
    bool matched = false;
    // Up to three rounds of compare, forced download and rehash. A remote object that changes
    // during a download leads to another round.
    for (int round = 0; round < 3; ++round) {
        // Compares the object's "md5" metadata with the hex MD5 of the local file. s3_md5sum gives
        // an empty string when the head request fails.
        if (s3_md5sum(bucket, CATALOGUE_OBJECT_KEY) == local_digest) {
            matched = true;
            break;
        }
        logger->debug("oda_file_valid.fb md5sum differs");
        // force is true because the local file is known to differ and must be replaced.
        if (!download_s3_to_file(bucket, CATALOGUE_OBJECT_KEY, path, true)) {
            logger->error("{} download failed. Cannot perform query", path);
            return;
        }
        local_digest = md5_file_hex(path);
    }
    // matched is false here only after three downloads. The file is read only if the last download
    // matches the remote digest.
    if (!matched && s3_md5sum(bucket, CATALOGUE_OBJECT_KEY) != local_digest) {
        logger->error("{} download failed. Cannot perform query", path);
        return;
    }
    logger->debug("oda_file_valid.fb md5sum matches");
    read_catalogue_file(path, "query_open_data_archive_s3_fbs_worker",
                        "query_open_data_archive_s3_fbs_worker complete");
}

std::string CatalogueReader::s3_md5sum(const std::string &bucket, const std::string &key) {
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

bool CatalogueReader::download_s3_to_file(const std::string &bucket, const std::string &key,
                                          const std::string &local_path, bool force) {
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
    // The data goes to a ".partial" file that replaces the target only by rename after a complete,
    // error-free transfer. A failed transfer therefore leaves any earlier catalogue file in place.
    const std::string partial = local_path + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
        logger->error("download_s3_to_file: Failed to open {}", partial);
        return false;
    }
    const auto outcome = client->get_object_streamed(bucket, key, [&out](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // Reports whether the write succeeded; a failed write also leaves `out` failed for the
        // check after close.
        return static_cast<bool>(out);
    });
    out.close();
    std::error_code ignored;
    // Every failure path from here removes the partial file, ignoring errors from the removal
    // itself.
    if (!outcome) {
        logger->error("download_s3_to_file: Failed to download {}: {}", key, outcome.get_error().message);
        fs::remove(partial, ignored);
        return false;
    }
    // Checked after close, so a failure of any write or of the final flush is caught.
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

std::shared_ptr<ODAObjectList> CatalogueReader::group(const ODAFileSet &files) const {
    // The configuration is read once, so both passes see the same backends.
    const auto config = Config::snapshot();
    std::set<std::string> prepared;
    for (const auto &backend : config->server_local_backends) {
        // First pass: each .zlc in a backend's prep directory names a collection by its stem. Its
        // key is looked up, the collection is loaded with that key, and the file names of its IQ
        // files are collected as prepared.
        const fs::path prep = backend.prep_path();
        if (!fs::exists(prep)) {
            logger->info("populate_oda_objects: prep_dir {} does not exist", prep.string());
            continue;
        }
        // A directory that exists but cannot be listed makes directory_iterator throw
        // std::filesystem::filesystem_error out of group.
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
                // A missing key_lookup counts as no key, as does a std::runtime_error or
                // std::invalid_argument from the lookup. Any other exception leaves group.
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
            // A collection without metadata is skipped like one that failed to load, since it has
            // no IQ files to list.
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
    // Second pass: the bare names of .raw files in each backend's download directory. The same
    // name found under several backends counts once in the set.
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
    // The grouping itself, with the prepared and downloaded marks, is done by group_oda_objects
    // from these two name sets.
    return group_oda_objects(files, prepared, downloaded);
}

} // namespace zelvane
