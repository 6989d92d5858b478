// The public cloud backend over the cloud layer's table and storage clients.
#include "zelvane/client/backends/aws_backend_client.h"

#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/client/backends/tile_bytes_check.h"
#include "zelvane/common/base/bounded_buffer.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/cloud/s3_client.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace zelvane {
namespace {

// Caps every byte count this file accepts: a tile's size and start offset, and the limit of each
// index buffer through index_limit.
constexpr uint64_t MAX_TILE_BYTES = 0x7fffffffULL;

// The bytes an index object may have: what its description allows, and never more than any file. A description that
// bounds nothing allows nothing, so its index is refused at its first byte.
uint64_t index_limit(std::optional<uint64_t> allowed) {
    // The smaller of the described allowance and the cap: an allowance of 5000 gives a limit of
    // 5000, one above the cap gives the cap, and no allowance gives 0.
    return std::min<uint64_t>(allowed.value_or(0), MAX_TILE_BYTES);
}
// Items examined per scan page; the scan goes on page by page so that every published collection is listed.
constexpr int SCAN_PAGE_ITEMS = 100;
// A table answering with ever new continuation keys cannot keep the worker busy for ever.
constexpr int MAX_SCAN_PAGES = 10000;

// Builds the nested {min, max} map that make_tag_item stores for each of a tag's time, frequency
// and power bounds, both as fixed-format numbers.
AttributeValue bounds_item(double min, double max) {
    return AttributeValue::make_m(
        {{"min", AttributeValue::make_n_fixed(min)}, {"max", AttributeValue::make_n_fixed(max)}});
}

} // namespace

// The buckets are read from the anonymous authenticator's settings while the members are built; if
// the cast fails they start empty and the constructor throws before anything else uses them.
AwsBackendClient::AwsBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_)
    : BaseBackendClient(authenticator_, 2, "AWSQueryZLCs"),
      anon_authenticator(std::dynamic_pointer_cast<AnonAwsAuthenticator>(authenticator_)),
      data_bucket(anon_authenticator ? anon_authenticator->settings().data_bucket : std::string()),
      tag_bucket(anon_authenticator ? anon_authenticator->settings().tag_bucket : std::string()) {
    // The logger is set before the cast check, so the failed cast can still be logged by the
    // destructor-free path and by later debug lines.
    logger = get_child_logger("AwsBackend", name);
    logger->debug("AwsBackendClient constructor");
    if (!anon_authenticator)
        throw std::runtime_error("DEVELOPER ERROR. Anonymous authenticator cast failed");
    // build_label runs only after the authenticator is known to be the anonymous kind, since the
    // label may draw on it.
    build_label();
}

// Workers call anon_authenticator for their table and storage clients, so they are stopped first;
// resetting the pointer while one still runs would hand it a null authenticator.
AwsBackendClient::~AwsBackendClient() {
    logger->debug("AwsBackendClient destructor");
    stop_workers();
    anon_authenticator.reset();
    logger->debug("AwsBackendClient destructor complete");
}

// Text for a listing that failed by exception, carrying only the exception's message.
std::string AwsBackendClient::query_failure_text(const std::exception &error) const {
    return fmt::format("Listing the cloud collections failed: {}", error.what());
}

// Lists the published collections by scanning the ZLC table page by page and replaces the listed
// set with the result. Every failure sets an error text and FAILED; success clears the error and
// sets DONE, in that order, so a DONE state never shows a stale error.
void AwsBackendClient::run_query() {
    logger->debug("query_zlcs_worker in progress");
    auto dynamodb = anon_authenticator->get_dynamodb_client();
    // Without a table client the login is incomplete; the listing fails at once rather than
    // scanning.
    if (!dynamodb) {
        logger->error("query_zlcs_worker: not logged in");
        set_query_error("The cloud login has no table client: log in again.");
        set_query_state(FAILED);
        return;
    }
    ScanRequest request;
    request.table = "ZLC";
    // Only items whose version attribute is at least 2 are returned by the scan.
    request.scan_filter["version"] = ScanCondition{"GE", {AttributeValue::make_n_int(2)}};
    request.limit = SCAN_PAGE_ITEMS;
    CollectionMap listed;
    size_t items = 0;
    // The loop ends on a stop request, at MAX_SCAN_PAGES, or when a page returns no continuation
    // key (the break below).
    for (int page = 0; page < MAX_SCAN_PAGES && !stop_is_requested(); ++page) {
        auto outcome = dynamodb->scan(request);
        // A failed scan during a stop is treated as the cancellation, not as an error, so no
        // FAILED state replaces the close.
        if (!outcome && stop_is_requested()) {
            // Cancelled by the close: a closing backend has no list to show.
            return;
        }
        if (!outcome) {
            // The list keeps what it had; the user sees why it was not refreshed.
            logger->error("query_zlcs_worker scan failed: {}", outcome.get_error().message);
            set_query_error(fmt::format("Listing the cloud collections failed:\n{}", outcome.get_error().message));
            set_query_state(FAILED);
            return;
        }
        auto &result = outcome.get_result();
        // Counts every item the scan returned, including those skipped below, so the logged total
        // can exceed the number listed.
        items += result.items.size();
        for (const auto &item : result.items) {
            logger->debug("Processing a ZLC..");
            try {
                auto collection = zlc_item_from_json(item);
                // Items of other providers are dropped, so the listing only ever holds collections
                // this backend can fetch.
                if (collection->metadata->provider != Provider::AWS) {
                    logger->warn("Skipping the item of {}: its provider is not AWS", collection->basename());
                    continue;
                }
                logger->debug("Item: {}", collection->summary());
                // Keyed by basename: two items with the same basename leave only the later one in
                // the map.
                listed[collection->basename()] = collection;
            } catch (const std::exception &error) {
                // One malformed item costs only itself.
                logger->warn("Skipping a malformed ZLC item: {}", error.what());
            }
        }
        if (result.last_evaluated_key.empty())
            break;
        // The continuation key of this page becomes the start of the next request; moving it out
        // leaves result unused afterwards.
        request.exclusive_start_key = std::move(result.last_evaluated_key);
    }
    logger->debug("query_zlcs_worker found {} items", items);
    // The whole map is handed over at once, so the shown list changes only when the scan finished.
    replace_collections(std::move(listed), {});
    set_query_error("");
    logger->debug("query_zlcs_worker done");
    set_query_state(DONE);
}

// Streams the object named key from the data bucket into into, whose limit was set by the caller.
// On false, error holds the reason and into has been wiped; on true the caller owns the bytes and
// must wipe them.
bool AwsBackendClient::fetch_index(const std::string &key, BoundedBuffer &into, std::string &error) {
    auto s3 = anon_authenticator->get_s3_client();
    if (!s3) {
        error = "not logged in";
        return false;
    }
    // Each piece is appended as it arrives; the buffer's own limit decides whether an append is
    // taken.
    auto outcome = s3->get_object_streamed(
        data_bucket, key, [&into](std::string_view piece) { return into.append(piece.data(), piece.size()); });
    // Checked before the outcome: an object cut off for its size is reported as too large, not as
    // whatever transport error the cut produced.
    if (into.over_limit()) {
        error = fmt::format("the object is larger than its description allows ({} bytes)", into.limit());
        into.wipe();
        return false;
    }
    if (!outcome) {
        error = fmt::format("{} {}", outcome.get_error().type, outcome.get_error().message);
        into.wipe();
        return false;
    }
    return true;
}

// Loads one listed collection: the .zlm index, then the .iqm index when the description enables
// IQ, each bounded, digest-checked and parsed. Each failure calls fail_load and returns; only full
// success stores the collection and sets DONE.
void AwsBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> request) {
    name_this_thread("AWSLoadCollects");
    logger->debug("load_collection_worker");
    const std::string &collect_id = request->collect_id;
    // The request names a collection by id; it must still be in the last listing, which a refresh
    // may have replaced since the request was made.
    auto collection = find_listed(collect_id);
    if (!collection) {
        logger->error("load_collection_worker: {} is no longer listed", collect_id);
        fail_load(request, "The collection is no longer in the list of this backend. Refresh the list and try again.");
        return;
    }
    const auto metadata = collection->metadata;
    if (metadata->provider != Provider::AWS) {
        logger->error("load_collection_worker: provider is not aws");
        fail_load(request, "This collection is not stored in the cloud.");
        return;
    }
    const std::string basename = metadata->basename;
    logger->info("load_collection_worker: found basename: {}", basename);

    std::string error;
    // The description bounds each index: a larger object is refused as it arrives, never held whole.
    BoundedBuffer zlm(index_limit(max_zlm_bytes(*metadata)), true);
    if (!fetch_index(basename + ".zlm", zlm, error)) {
        logger->error("Error getting zlm for {}/{}.zlm: {}", data_bucket, basename, error);
        fail_load(request, fmt::format("The index of this collection could not be fetched:\n{}", error));
        return;
    }
    logger->info("set_collection_worker: got zlm");
    // Every cloud index is checked: a description without a proper digest never loads.
    auto zls =
        index_matches(basename + ".zlm", zlm, metadata->zlmHash) ? loadZLM(zlm.bytes(), true, logger, -1, "") : nullptr;
    // The raw bytes are wiped once parsed or refused, on both paths.
    zlm.wipe();
    // An index that parses to no entries is refused like a digest mismatch, with the same message.
    if (!zls || zls->empty()) {
        fail_load(request, "Hash mismatch for .zlm file. This could be due to a corrupted file or a bug in the code. "
                           "Please report this error to the developers.");
        return;
    }
    std::shared_ptr<const IQMetadatumSet> iq;
    if (metadata->enableIQ) {
        // Same bounds and checks as the zlm, against the description's iqm allowance and iqm
        // digest.
        BoundedBuffer iqm(index_limit(max_iqm_bytes(*metadata)), true);
        if (!fetch_index(basename + ".iqm", iqm, error)) {
            logger->error("Error getting iqm for {}/{}.iqm: {}", data_bucket, basename, error);
            fail_load(request, fmt::format("The IQ index of this collection could not be fetched:\n{}", error));
            return;
        }
        logger->info("set_collection_worker: got iqm");
        auto iq_set = index_matches(basename + ".iqm", iqm, metadata->iqmHash)
                          ? loadIQM(iqm.bytes(), true, logger, -1, "")
                          : nullptr;
        iqm.wipe();
        if (!iq_set || iq_set->empty()) {
            fail_load(request, "Hash mismatch for .iqm file. This could be from a corrupt file or a bug in the code. "
                               "Please report this error to the developers.");
            return;
        }
        iq = std::move(iq_set);
    }
    logger->debug("Read {} metadatum entries", zls->size());
    // iq stays null for collections without IQ; store_loaded receives it either way.
    store_loaded(collect_id, collection, std::move(zls), std::move(iq), request);
    set_load_state(DONE);
}

// Compares the buffer's hex digest with the description's; logs both on mismatch so the log shows
// which side differs.
bool AwsBackendClient::index_matches(const std::string &name, const BoundedBuffer &index,
                                     const std::string &expected) const {
    const std::string computed = index.digest_hex();
    // A description without a proper digest never matches, whatever the object holds.
    if (is_digest_text(expected) && computed == expected)
        return true;
    logger->error("Hash mismatch for {} during load_collection_worker. {} vs {}", name, computed, expected);
    return false;
}

// Fetches one tile's byte range of a loaded collection into out. out is cleared first, so every
// failure leaves it empty; what labels the log lines and key_text names the range in them.
void AwsBackendClient::read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file,
                                 uint64_t start, uint64_t size, const std::string &key_text,
                                 std::vector<uint8_t> &out) {
    out.clear();
    auto collection = find_loaded(collect_id);
    if (!collection) {
        // A view may still ask for tiles of a collection that was just forgotten.
        logger->debug("{}: collection {} is not loaded", what, collect_id);
        return;
    }
    if (collection->metadata->provider != Provider::AWS) {
        logger->error("{}: provider is not aws", what);
        return;
    }
    const std::string basename = collection->metadata->basename;
    // A zero size, or a size or start past the cap, cannot come from a valid index and is refused
    // before any request.
    if (size == 0 || size > MAX_TILE_BYTES || start > MAX_TILE_BYTES) {
        logger->error("{}: {} has an impossible range in the index", what, key_text);
        return;
    }
    // For basename "abc" and file 3 the key is "abc-3.iqs" for IQ tiles and "abc-3.zls" otherwise.
    const std::string key = fmt::format("{}-{}.{}", basename, file, iq ? "iqs" : "zls");
    logger->debug("{}: {} {} {}", what, data_bucket, basename, key_text);
    auto s3 = anon_authenticator->get_s3_client();
    if (!s3) {
        logger->error("{}: not logged in", what);
        return;
    }
    // A ranged get over start and size bytes; the exact header text comes from http_range_text.
    auto outcome = s3->get_object(data_bucket, key, "bytes=" + http_range_text(start, size));
    if (!outcome) {
        // The full message goes to debug only; the error line carries just the error type.
        logger->debug("Error getting {} data from {}{}: {}: {}", iq ? "iq" : "zls", data_bucket, key,
                      outcome.get_error().type, outcome.get_error().message);
        logger->error("Error getting {} data from {}{}: {}", iq ? "iq" : "zls", data_bucket, key,
                      outcome.get_error().type);
        return;
    }
    const auto &object = outcome.get_result();
    // A whole object (a range ignored) or a short answer is never taken as the tile.
    if (object.status != 206 || object.body.size() != size) {
        logger->error("{}: {} bytes with status {} for {} of {}, the index says {}", what, object.body.size(),
                      object.status, key_text, collect_id, size);
        return;
    }
    out.assign(object.body.begin(), object.body.end());
}

// Reads the plain_zlc_hash of a collection from the central table and returns it, or an empty
// string on any failure, including a cancelled request.
std::string AwsBackendClient::get_plain_zlc_hash(const std::string &uuid, const std::string &collect_id) {
    // Both ids are checked for form before they are put into a table key.
    if (!is_uuid_text(uuid) || !is_collection_id(collect_id)) {
        logger->error("get_plain_zlc_hash: refusing a malformed uuid or collection id");
        return "";
    }
    // Unlike the other calls here, a null authenticator is tolerated and handled as not logged in.
    auto dynamodb = anon_authenticator ? anon_authenticator->get_dynamodb_client() : nullptr;
    if (!dynamodb) {
        logger->error("Failed to query local collection hash");
        return "";
    }
    GetItemRequest request;
    request.table = CENTRAL_COLLECTION_TABLE;
    request.key = {{"collection_id", AttributeValue::make_s(collect_id)}};
    auto outcome = dynamodb->get_item(request);
    // The cancelled case is logged at debug level only, so a closing backend fills no error log.
    if (!outcome && outcome.get_error().type == "RequestCancelled") {
        // The asking backend (or this one) is closing: no failure to report.
        logger->debug("Central hash request for {} cancelled", collect_id);
        return "";
    }
    if (!outcome) {
        logger->debug("Failed to query local collection hash, table {}, uuid {}. {}", CENTRAL_COLLECTION_TABLE, uuid,
                      outcome.get_error().message);
        logger->error("Failed to query local collection hash");
        return "";
    }
    const auto &item = outcome.get_result();
    auto item_uuid = item.find("uuid");
    // The record of another job under the same collection id does not vouch for this one.
    if (item.empty() || item_uuid == item.end() || item_uuid->second.as_string() != uuid) {
        logger->error("Failed find {} in {}", uuid, CENTRAL_COLLECTION_TABLE);
        return "";
    }
    auto hash = item.find("plain_zlc_hash");
    if (hash == item.end()) {
        logger->error("{} uuid {} missing plain_zlc_hash field", CENTRAL_COLLECTION_TABLE, uuid);
        return "";
    }
    return hash->second.as_string();
}

// Converts a tag, with its comments as a list of maps, into a table item; vote counts are written
// unsigned, net votes signed.
AttributeMap AwsBackendClient::make_tag_item(const Tag &tag) {
    AttributeList comments;
    for (const auto &c : tag.comments) {
        comments.push_back(AttributeValue::make_m({
            {"uuid", AttributeValue::make_s(c.uuid)},
            {"tag_uuid", AttributeValue::make_s(c.tag_uuid)},
            {"primary_id", AttributeValue::make_n_int(c.primary_id)},
            {"secondary_id", AttributeValue::make_n_int(c.secondary_id)},
            {"comment", AttributeValue::make_s(c.comment)},
            {"username", AttributeValue::make_s(c.username)},
            {"created_at_ms", AttributeValue::make_n_int(c.created_at_ms)},
            {"updated_at_ms", AttributeValue::make_n_int(c.updated_at_ms)},
            {"deleted_at_ms", AttributeValue::make_n_int(c.deleted_at_ms)},
            {"version", AttributeValue::make_n_int(c.version)},
            {"up_votes", AttributeValue::make_n_uint(c.up_votes)},
            {"down_votes", AttributeValue::make_n_uint(c.down_votes)},
            {"net_votes", AttributeValue::make_n_int(c.net_votes)},
        }));
    }
    const auto &b = tag.tag_bounds;
    return {
        {"uuid", AttributeValue::make_s(tag.uuid)},
        {"backend_name", AttributeValue::make_s(tag.backend_name)},
        {"collect_id", AttributeValue::make_s(tag.collect_id)},
        {"tag_bounds", AttributeValue::make_m({{"time", bounds_item(b.time.min, b.time.max)},
                                               {"freq", bounds_item(b.freq.min, b.freq.max)},
                                               {"power", bounds_item(b.power.min, b.power.max)}})},
        {"primary_id", AttributeValue::make_n_int(tag.primary_id)},
        {"secondary_id", AttributeValue::make_n_int(tag.secondary_id)},
        {"username", AttributeValue::make_s(tag.username)},
        {"description", AttributeValue::make_s(tag.description)},
        {"created_at_ms", AttributeValue::make_n_int(tag.created_at_ms)},
        {"updated_at_ms", AttributeValue::make_n_int(tag.updated_at_ms)},
        {"deleted_at_ms", AttributeValue::make_n_int(tag.deleted_at_ms)},
        {"version", AttributeValue::make_n_int(tag.version)},
        {"up_votes", AttributeValue::make_n_uint(tag.up_votes)},
        {"down_votes", AttributeValue::make_n_uint(tag.down_votes)},
        {"net_votes", AttributeValue::make_n_int(tag.net_votes)},
        {"comments", AttributeValue::make_l(std::move(comments))},
    };
}

// Writes one tag item to table; caller appears in every log line so each user of this helper can
// be told apart.
bool AwsBackendClient::put_item(const char *table, const char *caller, const Tag &tag) {
    auto dynamodb = anon_authenticator->get_dynamodb_client();
    if (!dynamodb) {
        logger->error("AwsBackendClient::{} failed: not logged in", caller);
        return false;
    }
    PutItemRequest request;
    request.table = table;
    request.item = make_tag_item(tag);
    auto outcome = dynamodb->put_item(request);
    if (!outcome) {
        logger->error("AwsBackendClient::{} failed: {}", caller, outcome.get_error().message);
        return false;
    }
    logger->debug("AwsBackendClient::{} success", caller);
    return true;
}

// Writes the table item and the storage object; the tag is kept locally through put_tag only when
// both succeeded.
bool AwsBackendClient::save_tag(const std::shared_ptr<Tag> &tag) {
    // Both are tried, so that one failure does not hide the other in the log.
    const bool item = put_item("Tag", "save_tag", *tag);
    const bool object = put_tag_object(tag);
    if (!item || !object) {
        return false;
    }
    put_tag(tag);
    return true;
}

// Same two writes into the ExternalTag table, but the tag is never kept locally here.
bool AwsBackendClient::save_external_tag(const std::shared_ptr<Tag> &tag) {
    const bool item = put_item("ExternalTag", "save_external_tag to db", *tag);
    const bool object = put_tag_object(tag);
    return item && object;
}

bool AwsBackendClient::put_tag_object(const std::shared_ptr<Tag> &tag) {
    // The key is built from the tag's own ids: only well-formed ones may name an object.
    if (!is_collection_id(tag->collect_id) || !is_uuid_text(tag->uuid)) {
        logger->error("Error putting the object of tag {}: malformed collection id or uuid", tag->uuid);
        return false;
    }
    // For collect_id c and uuid u the key is tags/c/u.zlt in the tag bucket.
    const std::string key = fmt::format("tags/{}/{}.zlt", tag->collect_id, tag->uuid);
    auto s3 = anon_authenticator->get_s3_client();
    if (!s3) {
        logger->error("Error putting object {} to bucket {}: not logged in", key, tag_bucket);
        return false;
    }
    const auto bytes = tag->tag_to_flatbuffer();
    // The flatbuffer bytes are copied into a string body for the put.
    auto outcome = s3->put_object(tag_bucket, key, std::string(bytes.begin(), bytes.end()));
    if (!outcome) {
        logger->error("Error putting object {} to bucket {}: {}", key, tag_bucket, outcome.get_error().message);
        return false;
    }
    logger->debug("Successfully put object {} to bucket {}", key, tag_bucket);
    return true;
}

// Relies on anon_authenticator, which the constructor guarantees non-null until the destructor
// resets it.
std::string AwsBackendClient::get_username() const {
    return anon_authenticator->get_username();
}

} // namespace zelvane
