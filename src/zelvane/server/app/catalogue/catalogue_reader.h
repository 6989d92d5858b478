// The catalogue's sources: the local catalogue file, its refresh from cloud storage and the archive table; and the
// grouping of catalogue files into observed objects, with the files already prepared or downloaded marked.
#pragma once

#include "zelvane/server/app/catalogue/oda_object.h"
#include "zelvane/server/engine/collection_key.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;

// Threads: run on the catalogue's query thread only; group on any thread (it reads the configuration's snapshot and
// the prep and downloads folders). set_key_lookup only while no query runs. Every failure is logged and ends the
// query without handing on any files, so the objects shown stay as they were.
class CatalogueReader {
public:
    enum QueryKind : int32_t {
        QUERY_IDLE = 0,
        QUERY_ODA_TABLE = 1,
        QUERY_EXTERNAL_TAGS = 2,
        QUERY_ODA_LOCAL_FILE = 4,
        QUERY_ODA_CLOUD_FILE = 5,
    };
    // Finds the key and IV of a prepared collection (prep folder, collection id); false when there are none.
    using CollectionKeyLookup =
        std::function<bool(const std::string &prep_dir, const std::string &id, CollectionKey &, CollectionIV &)>;

    // `login` is empty for local-only work; `on_files` takes the files a query read.
    CatalogueReader(std::shared_ptr<AnonAwsAuthenticator> login, std::shared_ptr<spdlog::logger> logger,
                    std::function<void(const std::shared_ptr<ODAFileSet> &)> on_files);
    ~CatalogueReader();

    // Runs one query kind (query thread).
    void run(int32_t kind);
    // Marks prepared and downloaded files and groups the files into objects.
    std::shared_ptr<ODAObjectList> group(const ODAFileSet &files) const;
    // The catalogue file in the share directory.
    static std::filesystem::path catalogue_path();
    // Replaces how prepared collections' keys are found (the default asks the collection records: the cloud item
    // with a login, the key file of the prep folder without).
    void set_key_lookup(CollectionKeyLookup lookup) { key_lookup = std::move(lookup); }

private:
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
    // Reads the catalogue file, checks it and hands its files on; `worker` names the handler in the log lines.
    void read_catalogue_file(const std::string &path, const char *worker, const char *done_text);

    const std::shared_ptr<AnonAwsAuthenticator> login;
    const std::shared_ptr<spdlog::logger> logger;
    const std::function<void(const std::shared_ptr<ODAFileSet> &)> on_files;
    CollectionKeyLookup key_lookup;
};

} // namespace zelvane
