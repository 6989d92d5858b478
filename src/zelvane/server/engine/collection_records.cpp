// Key set-up, key read-back and the collection's cloud items.
#include "zelvane/server/engine/collection_records.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_description_writer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

// The error type is compared with this name to tell a failed put condition (the item exists, or
// does not) from any other failure.
constexpr const char *CONDITION_FAILED = "ConditionalCheckFailedException";

// An attribute the item must have; a missing one names itself rather than leaving a bare map error.
const AttributeValue &required(const AttributeMap &map, const std::string &name, const std::string &collection_id) {
    // A missing attribute throws std::out_of_range naming the collection, the table and the
    // attribute.
    const auto found = map.find(name);
    if (found == map.end()) {
        throw std::out_of_range(
            fmt::format("The item of collection {} in {} has no {}", collection_id, COLLECTION_TABLE, name));
    }
    return found->second;
}

// Key and IV of an item's metadata map; texts of the wrong length or not hex are refused, so that a damaged item
// never leaves zero or stale key bytes in place.
void take_key(const AttributeMap &item, const std::string &collection_id, CollectionKey &key, CollectionIV &iv) {
    const AttributeMap &metadata = required(item, "metadata", collection_id).as_map();
    const std::string &key_hex = required(metadata, "encryption_key", collection_id).as_string();
    const std::string &iv_hex = required(metadata, "encryption_iv", collection_id).as_string();
    // Both upper- and lowercase hex digits are accepted here.
    const auto is_hex = [](const std::string &text, size_t length) {
        return text.size() == length && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    if (!is_hex(key_hex, 64) || !is_hex(iv_hex, 32)) {
        throw std::runtime_error(
            fmt::format("The item of collection {} in {} holds no valid key and IV", collection_id, COLLECTION_TABLE));
    }
    // Both texts are decoded only after both pass the check, so key and iv stay unchanged whenever
    // this throws.
    hex_to_digest(key_hex, key.data());
    hex_to_iv(iv.data(), iv_hex);
}

} // namespace

CollectionRecords::CollectionRecords(std::shared_ptr<DynamoDbClient> client, std::shared_ptr<spdlog::logger> logger,
                                     KeyGenerator generator)
    : client_(std::move(client)), logger_(std::move(logger)), generator_(std::move(generator)) {}

// The hash is taken of a fresh build of the description, not of the file on disk. Because the
// build is deterministic, it equals the hash of a clear ".zlc" written from the same description.
std::string plain_zlc_hash(const ZLCMetadata &collection) {
    const std::vector<uint8_t> bytes = build_zlc_flatbuffer(collection);
    return blake3_hex(bytes.data(), bytes.size());
}

namespace {

// {uuid, collection_id, metadata} of the description, the attributes both items carry.
PutItemRequest collection_item(const ZLCMetadata &collection) {
    AttributeMap metadata;
    zlc_metadata_to_attribute_map(collection, metadata);
    PutItemRequest request;
    request.table = COLLECTION_TABLE;
    request.item = {{"uuid", AttributeValue::make_s(collection.uuid)},
                    {"collection_id", AttributeValue::make_s(collection.basename)},
                    {"metadata", AttributeValue::make_m(std::move(metadata))}};
    return request;
}

} // namespace

CloudOutcome<NoResult> CollectionRecords::put_collection_item(const ZLCMetadata &collection) const {
    PutItemRequest request = collection_item(collection);
    // When an item with this collection_id already exists, the put fails with CONDITION_FAILED.
    // gen_and_save_encryption_key relies on this to detect an earlier run.
    request.condition_expression = "attribute_not_exists(collection_id)";
    return client_->put_item(request);
}

CloudOutcome<NoResult> CollectionRecords::put_collection_item_final(const ZLCMetadata &collection) const {
    PutItemRequest request = collection_item(collection);
    request.item["plain_zlc_hash"] = AttributeValue::make_s(plain_zlc_hash(collection));
    // The condition holds only when an item of this collection is already stored. A finished
    // collection whose first item is missing fails with CONDITION_FAILED.
    request.condition_expression = "collection_id = :collection_id";
    request.expression_attribute_values = {{":collection_id", AttributeValue::make_s(collection.basename)}};
    return client_->put_item(request);
}

CloudOutcome<AttributeMap> CollectionRecords::get_collection_item(const std::string &collection_id,
                                                                  const std::string &name) const {
    GetItemRequest get;
    get.table = COLLECTION_TABLE;
    get.key = {{"collection_id", AttributeValue::make_s(collection_id)}};
    // A strongly consistent read returns an item put just before, such as the one the failed
    // conditional put points to.
    get.consistent_read = true;
    auto item = client_->get_item(get);
    if (!item.is_success()) {
        logger_->error("GetItem {} from {} failed: {}", name, COLLECTION_TABLE, item.get_error().message);
        throw std::runtime_error("Failed to get existing .zlc details from DynamoDB: failed request");
    }
    return item;
}

void CollectionRecords::gen_and_save_encryption_key(const std::shared_ptr<ZLCMetadata> &collection,
                                                    const std::string &prep_dir,
                                                    const std::string &collection_id) const {
    logger_->debug("Engine::gen_and_save_encryption_key()");
    // The id check runs before any key is generated or any record written.
    if (collection->basename != collection_id) {
        throw std::runtime_error("Collection ID mismatch: job vs new");
    }
    generate_collection_key(*collection, generator_);
    if (client_) {
        const auto put = put_collection_item(*collection);
        if (put.is_success()) {
            logger_->info("Saved .zlc details to DynamoDB");
        } else if (put.get_error().type == CONDITION_FAILED) {
            // A run that ended between this put and its first checkpoint: the item's key, IV and uuid stay the
            // collection's, so that the uuid file written below names the item that exists.
            logger_->info("Collection {} already exists in DynamoDB {}", collection_id, COLLECTION_TABLE);
            // The collection_id doubles as the log name here; load_existing_encryption_key passes
            // the uuid instead.
            const auto item = get_collection_item(collection_id, collection_id);
            if (item.get_result().empty()) {
                logger_->error("GetItem {} from {} failed: item not found", collection_id, COLLECTION_TABLE);
                throw std::runtime_error("Failed to get existing .zlc details from DynamoDB: not found");
            }
            // The freshly generated key and IV are overwritten with the item's, so the description
            // and uuid file written below use the key already stored in the cloud.
            take_key(item.get_result(), collection_id, collection->encryption_key, collection->encryption_iv);
            const std::string &uuid = required(item.get_result(), "uuid", collection_id).as_string();
            if (!is_uuid_text(uuid)) {
                throw std::runtime_error(fmt::format("The item of collection {} in {} holds no valid uuid",
                                                     collection_id, COLLECTION_TABLE));
            }
            collection->uuid = uuid;
            logger_->trace("encryption key and IV existed in DynamoDB for {} already", collection_id);
        } else {
            logger_->error("Failed to put {} in {}: {}", collection_id, COLLECTION_TABLE, put.get_error().message);
            throw std::runtime_error("Failed to save .zlc details to DynamoDB");
        }
    } else {
        logger_->warn("Working without a cloud login: the key of collection {} is kept in {}", collection_id, prep_dir);
        // save_local_collection_key throws when it cannot write. That happens before the
        // description, uuid file or checkpoint exist.
        save_local_collection_key(prep_dir, *collection);
    }
    // The boolean result is not checked: a failed description write is only logged, and the uuid
    // file and checkpoint still follow.
    write_collection_details(prep_dir, collection, logger_, true);
    const std::string uuid_path = get_uuid_path(prep_dir, collection_id);
    try {
        // The file holds the uuid text alone. The reader's getline takes the first line, so a
        // trailing newline is not needed.
        write_file_atomically(uuid_path, collection->uuid);
    } catch (const std::exception &error) {
        logger_->error("Failed to open uuid file for writing: {} ({})", uuid_path, error.what());
        throw std::runtime_error("Failed to save uuid to disk");
    }
    // The checkpoint comes last, so it is written only once the key record and uuid file are in
    // place.
    save_simple_checkpoint(prep_dir, collection, CHECKPOINT_KEY_CREATED, logger_);
    logger_->debug("Engine::gen_and_save_encryption_key() complete");
}

bool CollectionRecords::load_existing_encryption_key(std::string &uuid, CollectionKey &key, CollectionIV &iv,
                                                     const std::string &dir, const std::string &collection_id,
                                                     const std::string &published_dir) const {
    logger_->debug("Engine::load_existing_encryption_key()");
    std::string path = get_uuid_path(dir, collection_id);
    // The published folder is consulted only when `dir` has no uuid file and a published folder
    // was given.
    if (!fs::exists(path) && !published_dir.empty() && fs::exists(get_uuid_path(published_dir, collection_id))) {
        path = get_uuid_path(published_dir, collection_id);
    }
    if (!fs::exists(path)) {
        logger_->info("UUID file does not exist: {}", path);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // Only the first line is read. Any text that is_uuid_text rejects, like a failed open, throws
    // rather than returning false.
    if (!in || !std::getline(in, text) || !is_uuid_text(text)) {
        logger_->error("Failed to open uuid file for reading: {}", path);
        throw std::runtime_error("Failed to load uuid from disk");
    }
    // Results go into locals so the outputs are assigned only after every check has passed.
    CollectionKey loaded_key{};
    CollectionIV loaded_iv{};
    if (client_) {
        logger_->debug("Querying for {} in {}", text, COLLECTION_TABLE);
        // The table is keyed by collection_id alone; an item of another uuid is not this collection's item.
        const auto item = get_collection_item(collection_id, text);
        const auto uuid_found = item.get_result().find("uuid");
        // The empty test comes first. An item with no uuid, or with another uuid, is reported as
        // not found.
        if (item.get_result().empty() || uuid_found == item.get_result().end() ||
            uuid_found->second.as_string() != text) {
            logger_->error("GetItem {} from {} failed: item not found", text, COLLECTION_TABLE);
            throw std::runtime_error("Failed to get existing .zlc details from DynamoDB: not found");
        }
        take_key(item.get_result(), collection_id, loaded_key, loaded_iv);
        logger_->trace("Loaded existing encryption key and IV from DynamoDB for {}", collection_id);
    } else if (!load_local_collection_key(dir, collection_id, loaded_key, loaded_iv)) {
        logger_->error("No key of collection {} in {}, and no cloud login to ask for it", collection_id, dir);
        throw std::runtime_error(fmt::format(
            "Failed to load the key of collection {}: it is neither in the prep folder nor reachable without a cloud "
            "login. Log in, or start the job again with Force Clean.",
            collection_id));
    }
    uuid = text;
    key = loaded_key;
    iv = loaded_iv;
    logger_->debug("Engine::load_existing_encryption_key() complete");
    return true;
}

void CollectionRecords::record_finished_collection(const ZLCMetadata &collection,
                                                   const std::string &collection_id) const {
    // With no cloud client, nothing is recorded and no error is raised; finalize goes on.
    if (!client_) {
        logger_->warn("Working without a cloud login: collection {} is not recorded in {}", collection_id,
                      COLLECTION_TABLE);
        return;
    }
    const auto put = put_collection_item_final(collection);
    if (put.is_success()) {
        logger_->debug("Saved .zlc metadata to DynamoDB in finalize");
        return;
    }
    // For the final put, a failed condition means no item of this collection was stored. Both
    // branches end in the same exception.
    if (put.get_error().type == CONDITION_FAILED) {
        logger_->error("Failed to put {} in {} during finalize: Conditional check failed", collection_id,
                       COLLECTION_TABLE);
    } else {
        logger_->error("Failed to put {} in {} during finalize: {}", collection_id, COLLECTION_TABLE,
                       put.get_error().message);
    }
    throw std::runtime_error("Failed to save .zlc details to DynamoDB in finalize");
}

} // namespace zelvane
