// The HTTP backend: listing page, per-collection checks against the central hashes, index loads and tile ranges.
#include "zelvane/client/backends/http_backend_client.h"

#include "zelvane/client/backends/listing_errors.h"
#include "zelvane/client/backends/listing_page.h"
#include "zelvane/client/backends/tile_bytes_check.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/bounded_buffer.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/cloud_http_client.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string_view>

namespace zelvane {
namespace {

// Data files are cut before 2^31 bytes, so a larger range or index can only come from a damaged or hostile source.
constexpr uint64_t MAX_FILE_BYTES = 0x7fffffffULL;
// A listing far beyond any real one is refused before it fills memory (a description has its own bound).
constexpr uint64_t MAX_LISTING_BYTES = 64ULL << 20;
// One byte more than a uuid, so that a longer answer is seen as such.
constexpr uint64_t MAX_UUID_BYTES = 37;
constexpr long MAX_CONNECT_MS = 10000;

size_t write_to_body(char *data, size_t size, size_t count, void *target) {
    const size_t n = size * count;
    // A piece past the limit is refused: libcurl ends the transfer with a write error.
    return static_cast<BoundedBuffer *>(target)->append(data, n) ? n : 0;
}

// libcurl asks at least once a second, also while the server is silent, so that a closing backend (or a closing view
// whose tile this is) never waits for a request's time-out.
int abort_when_stopping(void *client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const BaseBackendClient *>(client)->stop_is_requested() || cancel_requested() ? 1 : 0;
}

// Keeps the Content-Range of the last answer of a transfer (a redirect's headers are forgotten).
size_t keep_content_range(char *data, size_t size, size_t count, void *target) {
    const size_t n = size * count;
    std::string_view line(data, n);
    auto &content_range = *static_cast<std::string *>(target);
    if (line.rfind("HTTP/", 0) == 0) {
        content_range.clear();
        return n;
    }
    constexpr std::string_view name = "content-range:";
    if (line.size() > name.size() && line.size() < 256) {
        std::string head(line.substr(0, name.size()));
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (head == name) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
                line.remove_suffix(1);
            content_range.assign(line);
        }
    }
    return n;
}

// A 200 to a ranged request is the range only when its Content-Range names exactly that range ("bytes a-b/...").
bool names_range(const std::string &content_range, const std::string &range) {
    const std::string prefix = "bytes " + range + "/";
    return content_range.size() > prefix.size() && content_range.compare(0, prefix.size(), prefix) == 0;
}

std::string text_of(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

std::string http_range_text(uint64_t start, uint64_t size) {
    return fmt::format("{}-{}", start, start + size - 1);
}

// Easy handles kept between requests so that their connections stay alive (keep-alive) for the next tile; each
// request has one handle to itself.
class HttpBackendClient::HandlePool {
public:
    ~HandlePool() {
        for (CURL *handle : free_)
            curl_easy_cleanup(handle);
    }
    CURL *take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                CURL *handle = free_.back();
                free_.pop_back();
                curl_easy_reset(handle); // options go, the connection cache stays
                return handle;
            }
        }
        ensure_curl_initialized();
        return curl_easy_init();
    }
    void give_back(CURL *handle) {
        std::lock_guard lock(mutex_);
        free_.push_back(handle);
    }

private:
    std::mutex mutex_;
    std::vector<CURL *> free_;
};

struct HttpBackendClient::Fetched {
    explicit Fetched(uint64_t limit, bool digest) : body(limit, digest) {}
    BoundedBuffer body;
    std::string error; // empty on success
    // The answer had the expected status but more bytes than asked for (also set in `error`).
    bool too_long = false;
};

HttpBackendClient::HttpBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_, const HttpBackendConfig &entry,
                                     uint64_t tile_read_bytes)
    : BaseBackendClient(std::move(authenticator_), 3, "HTTPQueryZLCs"), server_url(entry.url()),
      ca_cert(entry.ssl_cacert), verify_host(entry.ssl_enable ? 2 : 0), verify_peer(entry.ssl_enable ? 1 : 0),
      check_data_hash(entry.check_data_hash), timeout_ms(entry.timeout_ms > 0 ? entry.timeout_ms : 30000),
      handles(std::make_unique<HandlePool>()), tile_reads(tile_read_bytes) {
    logger = get_child_logger("Http", name);
    enabled.store(entry.enable);
    build_label();
}

HttpBackendClient::~HttpBackendClient() {
    logger->debug("HttpBackendClient destructor");
    stop_workers();
    logger->debug("HttpBackendClient destructor complete");
}

int HttpBackendClient::get_ssl_mode() const {
    if (verify_host == 0 && verify_peer == 0)
        return SSL_NONE;
    if (verify_host == 2 && verify_peer == 1)
        return SSL_VERIFIED;
    throw std::runtime_error("DEVELOPER ERROR. Unknown SSL options");
}

HttpBackendClient::Fetched HttpBackendClient::fetch(const std::string &url, const std::string &range,
                                                    uint64_t max_bytes, bool digest) const {
    Fetched result(max_bytes, digest);
    CURL *curl = handles->take();
    if (curl == nullptr) {
        logger->error("Failed to initialize curl");
        result.error = "Failed to initialize curl";
        return result;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (verify_host != 0) {
        logger->debug("Enabling SSL host verification");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, static_cast<long>(verify_host));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, static_cast<long>(verify_peer));
        if (!ca_cert.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_cert.c_str());
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 604800L);
    } else {
        logger->debug("Disabling SSL host verification");
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    std::string content_range;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_content_range);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &content_range);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Every request is bounded, so a stalled server cannot keep a worker (and a join on the GUI thread) waiting.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(timeout_ms, MAX_CONNECT_MS));
    // An answer that declares more than it may hold is refused before its first byte.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<const BaseBackendClient *>(this));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    handles->give_back(curl);

    // Some servers answer a range with 200 and the range's Content-Range: that is the range too.
    const bool expected_status =
        range.empty() ? status == 200 : status == 206 || (status == 200 && names_range(content_range, range));
    const bool oversize = result.body.over_limit() || code == CURLE_FILESIZE_EXCEEDED;
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        result.error = "cancelled: the backend or the view is closing";
    } else if (code != CURLE_OK && !oversize) {
        result.error = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    } else if (!expected_status) {
        // An error page, a 416, or a whole file from a server that ignores Range is never taken as the content.
        result.error = fmt::format("HTTP status {} for {}", status, url);
    } else if (oversize) {
        result.too_long = true;
        result.error = fmt::format("the answer is longer than {} bytes", max_bytes);
    }
    if (!result.error.empty())
        result.body.wipe();
    return result;
}

std::string HttpBackendClient::query_failure_text(const std::exception &error) const {
    return fmt::format("Listing {} failed: {}", server_url, error.what());
}

void HttpBackendClient::run_query() {
    logger->debug("requesting list of collections...");
    const Fetched listing = fetch(server_url, "", MAX_LISTING_BYTES);
    if (stop_is_requested())
        return; // a closing backend has no list to show
    if (!listing.error.empty()) {
        logger->error("Failed to perform HTTP request in query_zlcs_worker: {}", listing.error);
        set_query_error(fmt::format("HTTP request failed when getting list of collections:\n{}", listing.error));
        enabled.store(false);
        set_query_state(FAILED);
        return;
    }
    // Only 32 lowercase hex digits are taken as a basename, so whatever the page holds, no other text becomes part
    // of an address.
    std::map<std::string, std::set<std::string>, std::less<>> found;
    const std::vector<uint8_t> &page = listing.body.bytes();
    find_listed_files(std::string_view(reinterpret_cast<const char *>(page.data()), page.size()),
                      [&](const ListedFile &file) {
                          const auto kind = found.try_emplace(std::string(file.kind)).first;
                          kind->second.emplace(file.basename);
                          if (file.kind == "zls")
                              logger->debug("Found zls file {}: {}", file.basename, file.name);
                      });

    ListingErrors errors;
    RejectedNames invalid;
    std::vector<std::string> candidates;
    for (const auto &basename : found["zlc"]) {
        const char *missing = nullptr;
        if (found["zlm"].count(basename) == 0)
            missing = ".zlm";
        else if (found["zls"].count(basename) == 0)
            missing = ".zls";
        else if (check_data_hash && found["uuid"].count(basename) == 0)
            missing = ".uuid";
        if (missing != nullptr) {
            if (errors.add(fmt::format("{} missing {}\n", basename, missing)))
                logger->warn("{} missing {}", basename, missing);
            invalid.add(basename);
        } else {
            candidates.push_back(basename);
        }
    }
    if (errors.left_out() > 0)
        logger->warn("{} more collections lack files", errors.left_out());
    logger->debug("Found {} collections with minimal file set", candidates.size());

    // The new list is built aside: a collection no longer on the server leaves the list, and the GUI never waits
    // on the list's lock during the requests.
    CollectionMap listed;
    for (const auto &basename : candidates) {
        if (stop_is_requested())
            return;
        logger->debug("Loading {}", basename);
        bool fatal = false;
        auto collection = check_candidate(basename, errors, fatal);
        if (fatal) {
            invalid.add(basename);
            replace_collections({}, std::move(invalid));
            // Said last, after any number of other problems: this one ends the query.
            set_query_error(errors.text() + "Zelvane Backend not available\n");
            set_query_state(FAILED);
            return;
        }
        if (collection) {
            logger->debug("Loaded {}", basename);
            listed[basename] = collection;
        } else {
            invalid.add(basename);
        }
    }
    logger->debug("Loaded metadata for {} collections", listed.size());
    replace_collections(std::move(listed), std::move(invalid));
    set_query_error(errors.text());
    logger->debug("Completed query_zlcs_worker");
    enabled.store(true);
    set_query_state(DONE);
}

std::shared_ptr<ZelCollection> HttpBackendClient::check_candidate(const std::string &basename, ListingErrors &errors,
                                                                  bool &fatal) {
    const Fetched uuid_answer = fetch(fmt::format("{}/{}.uuid", server_url, basename), "", MAX_UUID_BYTES);
    if (!uuid_answer.error.empty() && !uuid_answer.too_long) {
        logger->error("Failed to perform HTTP request for uuid: {}", uuid_answer.error);
        errors.add(fmt::format("Failed to perform HTTP request for uuid {}\n{}\n", basename, uuid_answer.error));
        return nullptr;
    }
    // Reading stops one byte past a uuid: a longer answer is simply of the wrong size.
    if (uuid_answer.too_long || uuid_answer.body.bytes().size() != 36) {
        logger->error("UUID response is not the correct size");
        errors.add("UUID response is not the correct size\n");
        return nullptr;
    }
    const std::string uuid = text_of(uuid_answer.body.bytes());
    // The uuid goes into a cloud request: only the exact lowercase form is accepted.
    static const std::regex uuid_pattern("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");
    if (!std::regex_match(uuid, uuid_pattern)) {
        logger->error("UUID response is not a valid UUID");
        errors.add("UUID response is not a valid UUID\n");
        return nullptr;
    }
    auto central_source = current_central_hashes();
    if (!central_source) {
        logger->error("zel_backend is nullptr");
        fatal = true;
        return nullptr;
    }
    const std::string central = central_source->get_plain_zlc_hash(uuid, basename);
    if (central.empty()) {
        logger->warn("Failed to query central hash for {} {}. Skip", uuid, basename);
        errors.add(fmt::format("Failed to query central hash for {} {}\n", uuid, basename));
        return nullptr;
    }
    Fetched zlc = fetch(fmt::format("{}/{}.zlc", server_url, basename), "", MAX_ZLC_FILE_BYTES, true);
    if (!zlc.error.empty()) {
        logger->error("Failed to perform HTTP request: {}", zlc.error);
        errors.add(fmt::format("Failed to perform HTTP request when reading collection {}\n{}\n", basename, zlc.error));
        return nullptr;
    }
    // The digest first: nothing of a description that the cloud does not vouch for is parsed.
    if (zlc.body.digest_hex() != central) {
        zlc.body.wipe();
        logger->error("Hash mismatch for {}.zlc.", basename);
        errors.add(fmt::format("Hash mismatch for {}.zlc.\n", basename));
        return nullptr;
    }
    auto metadata = parse_zlc_metadata(zlc.body.bytes(), logger);
    if (!metadata) {
        logger->error("Failed to parse .zlc file");
        errors.add(fmt::format("Failed to parse {}.zlc file\n", basename));
        return nullptr;
    }
    auto collection = std::make_shared<ZelCollection>(metadata);
    if (collection->basename() != basename) {
        // The file's name must be the basename its content gives, else tiles would be read from another file.
        logger->error("Filename doesn't match id: {} vs {}", basename, collection->basename());
        errors.add(fmt::format("{}.zlc describes another collection\n", basename));
        return nullptr;
    }
    return collection;
}

void HttpBackendClient::read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file,
                                  uint64_t start, uint64_t size, const std::string &key_text,
                                  std::vector<uint8_t> &out) {
    out.clear();
    logger->debug("{}: {} {}", what, collect_id, key_text);
    auto collection = find_loaded(collect_id);
    if (!collection) {
        // A view may still ask for tiles of a collection that was just forgotten.
        logger->debug("{}: collection {} is not loaded", what, collect_id);
        return;
    }
    const std::string &basename = collection->metadata->basename;
    if (!is_collection_id(basename)) {
        logger->error("{}: {} is not a collection basename", what, basename);
        return;
    }
    if (size == 0 || size > MAX_FILE_BYTES || start > MAX_FILE_BYTES) {
        logger->error("{}: {} has an impossible range in the index", what, key_text);
        return;
    }
    // Refused before a request: nothing a damaged or hostile index claims can make a read hold more than a tile.
    const auto tile_bound = iq ? max_iqs_tile_bytes(*collection->metadata) : max_zls_tile_bytes(*collection->metadata);
    if (!tile_bound || size > *tile_bound) {
        logger->error("{}: {} claims {} bytes; a tile of {} holds at most {}", what, key_text, size, collect_id,
                      tile_bound.value_or(0));
        return;
    }
    // The wait for room also ends once the view that asked closes (its cancel scope, as for the request itself).
    const TileReadBudget::Share share = tile_reads.take(size, [this] { return stop_is_requested(); });
    if (!share.granted()) {
        logger->debug("{}: cancelled while waiting for room: the backend or the view is closing", what);
        return;
    }
    const std::string url = fmt::format("{}/{}-{}.{}", server_url, basename, file, iq ? "iqs" : "zls");
    Fetched answer = fetch(url, http_range_text(start, size), size);
    if (!answer.error.empty()) {
        logger->error("Failed to perform HTTP request: {}", answer.error);
        return;
    }
    if (answer.body.bytes().size() != size) {
        logger->error("{}: {} bytes for {} of {}, the index says {}", what, answer.body.bytes().size(), key_text,
                      collect_id, size);
        return;
    }
    if (!iq)
        logger->debug("Read {} bytes", size);
    out = answer.body.take();
}

std::vector<uint8_t> HttpBackendClient::fetch_index(const std::string &basename, const char *kind,
                                                    std::optional<uint64_t> max_bytes, const std::string &expected,
                                                    std::string &failure) const {
    failure.clear();
    // With hash checks on, a description without a proper digest never lets its index load unchecked.
    if (check_data_hash && !is_digest_text(expected)) {
        logger->error("The description of {} holds no digest of its .{} file", basename, kind);
        failure = fmt::format("The .{} file of this collection could not be read or does not match its digest.", kind);
        return {};
    }
    if (!max_bytes) {
        logger->error("The description of {} gives no tile grid that bounds its .{} file", basename, kind);
        failure = fmt::format("The description of this collection gives no tile grid that bounds its .{} file.", kind);
        return {};
    }
    // The description bounds the index: an answer past that bound is refused as it arrives, never held whole.
    const uint64_t limit = std::min(*max_bytes, MAX_FILE_BYTES);
    Fetched index = fetch(fmt::format("{}/{}.{}", server_url, basename, kind), "", limit, true);
    if (index.too_long) {
        logger->error("The .{} file of {} is larger than its description allows ({} bytes)", kind, basename, limit);
        failure = fmt::format("The .{} file of this collection is larger than its description allows.", kind);
        return {};
    }
    if (!index.error.empty()) {
        logger->error("Failed to perform {} HTTP request: {}", kind, index.error);
        failure = fmt::format("The {} of this collection could not be fetched:\n{}",
                              std::string_view(kind) == "iqm" ? "IQ index" : "index", index.error);
        return {};
    }
    if (check_data_hash) {
        const std::string computed = index.body.digest_hex();
        if (computed != expected) {
            index.body.wipe();
            logger->error("Hash mismatch for {}.{}. {} vs {}", basename, kind, computed, expected);
            failure =
                fmt::format("The .{} file of this collection could not be read or does not match its digest.", kind);
            return {};
        }
    }
    return index.body.take();
}

bool HttpBackendClient::save_tag(const std::shared_ptr<Tag> &tag) {
    logger->warn("{} (tag {})", TAGS_READ_ONLY, tag ? tag->uuid : std::string());
    return false;
}

void HttpBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> request) {
    name_this_thread("HTTPLoadCollect");
    logger->debug("load_collection_worker");
    const std::string &collect_id = request->collect_id;
    auto collection = find_listed(collect_id);
    if (!collection) {
        logger->error("load_collection_worker: {} is no longer listed", collect_id);
        fail_load(request, "The collection is no longer in the list of this backend. Refresh the list and try again.");
        return;
    }
    const auto metadata = collection->metadata;
    const std::string basename = metadata->basename;
    if (basename != collect_id)
        logger->warn("basename and collect_id differ: {} vs {}", basename, collect_id);

    std::string failure;
    auto zlm = fetch_index(basename, "zlm", max_zlm_bytes(*metadata), metadata->zlmHash, failure);
    auto zls = failure.empty() ? loadZLM(zlm, true, logger, -1, "") : nullptr;
    std::fill(zlm.begin(), zlm.end(), 0);
    if (!zls) {
        logger->error("Failed to parse .zlm file");
        fail_load(request, failure.empty() ? "The .zlm file of this collection could not be read." : failure);
        return;
    }
    if (zls->empty()) {
        logger->error("Empty .zlm file");
        fail_load(request, "The .zlm file of this collection holds no tiles.");
        return;
    }
    logger->debug("Read {} metadatum entries", zls->size());
    std::shared_ptr<const IQMetadatumSet> iq;
    if (metadata->enableIQ) {
        auto iqm = fetch_index(basename, "iqm", max_iqm_bytes(*metadata), metadata->iqmHash, failure);
        auto iq_set = failure.empty() ? loadIQM(iqm, true, logger, -1, "") : nullptr;
        std::fill(iqm.begin(), iqm.end(), 0);
        if (!iq_set) {
            logger->error("Failed to parse .iqm file");
            fail_load(request, failure.empty() ? "The .iqm file of this collection could not be read." : failure);
            return;
        }
        if (iq_set->empty()) {
            logger->error("Empty .iqm file");
            fail_load(request, "The .iqm file of this collection holds no tiles.");
            return;
        }
        logger->debug("Read {} iqm entries", iq_set->size());
        iq = std::move(iq_set);
    }
    store_loaded(collect_id, collection, std::move(zls), std::move(iq), request);
    set_load_state(DONE);
}

} // namespace zelvane
