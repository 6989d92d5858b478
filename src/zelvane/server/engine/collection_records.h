// A collection's key set-up and its records: the item of the collection table that holds the key and IV and, once
// the collection is finished, its final description and the hash of the description in clear; the ".uuid" file that
// names the item. Without a cloud client (local-only work) the key and IV are kept in the prep folder instead and the
// items are not written.
#pragma once

#include "zelvane/common/cloud/cloud_outcome.h"
#include "zelvane/common/collection/attribute_value.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/collection_key.h"

#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class DynamoDbClient;

// Every read and write of collection items uses this one table, keyed by `collection_id`.
inline constexpr const char *COLLECTION_TABLE = "LocalCollectionsDebug";

// Runs on the job thread (or the catalogue's query thread for read-backs); holds no state of a job.
class CollectionRecords {
public:
    // `client` empty: local-only work. `generator` replaces the random key generator (tests only).
    CollectionRecords(std::shared_ptr<DynamoDbClient> client, std::shared_ptr<spdlog::logger> logger,
                      KeyGenerator generator = {});

    bool has_cloud() const { return client_ != nullptr; }

    // The first item: {uuid, collection_id, metadata}, only when no item of this collection exists.
    CloudOutcome<NoResult> put_collection_item(const ZLCMetadata &collection) const;
    // The final item, with "plain_zlc_hash", replacing only an existing item of this collection.
    CloudOutcome<NoResult> put_collection_item_final(const ZLCMetadata &collection) const;

    // A new collection: fresh key and IV (or those of an item that already exists, with its uuid), recorded in the
    // cloud or in the prep folder, then the encrypted description, the uuid file and the stage -2 checkpoint. Throws
    // std::runtime_error on any failure but the description write (logged only); a failing key generator ends it.
    void gen_and_save_encryption_key(const std::shared_ptr<ZLCMetadata> &collection, const std::string &prep_dir,
                                     const std::string &collection_id) const;

    // Reads the uuid file of `collection_id` in `dir` (or, when `dir` has none, in `published_dir`, where a finished
    // collection's uuid file lies) and the key and IV that belong to it. False when there is no uuid file (outputs
    // untouched); a uuid file that cannot be read, a missing item or key throw std::runtime_error. The key file of
    // local-only work is always read from `dir`.
    bool load_existing_encryption_key(std::string &uuid, CollectionKey &key, CollectionIV &iv, const std::string &dir,
                                      const std::string &collection_id, const std::string &published_dir = {}) const;

    // The final record of finalize: the final item in the cloud; in local-only work only a warning. Throws
    // "Failed to save .zlc details to DynamoDB in finalize" when the put fails.
    void record_finished_collection(const ZLCMetadata &collection, const std::string &collection_id) const;

private:
    // The item of `collection_id` (the table's only key), or empty; a failed request is logged with `name` and
    // throws.
    CloudOutcome<AttributeMap> get_collection_item(const std::string &collection_id, const std::string &name) const;

    std::shared_ptr<DynamoDbClient> client_;
    std::shared_ptr<spdlog::logger> logger_;
    KeyGenerator generator_;
};

// The blake3 hex digest of the description file in clear, as the final item records it.
std::string plain_zlc_hash(const ZLCMetadata &collection);

} // namespace zelvane
