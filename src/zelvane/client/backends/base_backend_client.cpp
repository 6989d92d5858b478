// What every backend shares: the label, the collection list, the load requests and the list refresh thread.
#include "zelvane/client/backends/base_backend_client.h"

#include "zelvane/client/backends/tile_bytes_check.h"

#include "zelvane/common/base/base_authenticator.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/base/utf8.h"
#include "zelvane/common/collection/tag.h"

#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

// Encodes one code point as UTF-8 into its own string, so a label glyph can be joined with plain
// text.
std::string icon(std::uint32_t code) {
    std::string text;
    append_utf8(text, code);
    return text;
}

} // namespace

// `name` reads the member `authenticator`, not the moved-from parameter, which works because the
// header declares `authenticator` before `name`; `query` is declared last, so the stop flag it is
// handed already exists.
BaseBackendClient::BaseBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_, std::int32_t provider_,
                                     const char *query_thread_name)
    : authenticator(std::move(authenticator_)), name(authenticator->get_name()), provider(provider_),
      query(
          stop_requested, logger, query_thread_name, [this] { run_query(); },
          [this](const std::exception &error) { return query_failure_text(error); }) {}

// By now the derived part is gone; when its destructor already called stop_workers,
// join_load_thread finds load_thread reset and does nothing.
BaseBackendClient::~BaseBackendClient() {
    stop_workers();
}

// The flag goes up first so that running workers can see it and return; only then are they joined,
// the query worker before the load worker.
void BaseBackendClient::stop_workers() {
    request_stop();
    query.stop_and_join();
    join_load_thread();
}

void BaseBackendClient::query_zlcs() {
    logger->debug("query_zlcs");
    switch (query.request()) {
    case QueryWorker::Start::STOPPING:
        logger->debug("query_zlcs stop requested");
        break;
    case QueryWorker::Start::ALREADY_RUNNING:
        logger->debug("query_zlcs already in progress");
        break;
    case QueryWorker::Start::STARTED:
        break;
    }
}

// Default refresh: publishes DONE at once and leaves the list as it was.
void BaseBackendClient::run_query() {
    set_query_state(DONE);
}

std::string BaseBackendClient::query_failure_text(const std::exception &error) const {
    return error.what();
}

void BaseBackendClient::join_load_worker() {
    join_load_thread();
}

void BaseBackendClient::start_load_worker(std::shared_ptr<CollectionROI> request) {
    spawn_load_worker(std::move(request));
}

// For example, a backend with provider 2, hash checks on and name N gets icon(0xF0C2), a space,
// icon(0xF00C), a space and N, with no security glyph because only provider 3 has one.
void BaseBackendClient::build_label() {
    std::string text;
    switch (get_provider()) {
    case 0:
        text = icon(0xF6CC);
        break;
    case 1:
        text = icon(0xF07B);
        break;
    case 2:
        text = icon(0xF0C2);
        break;
    case 3:
        text = icon(0xF233);
        break;
    default:
        text = "?";
    }
    if (get_provider() == 3) {
        switch (get_ssl_mode()) {
        case SSL_NONE:
            text += " " + icon(0xF3C1);
            break;
        case SSL_VERIFIED:
            text += " " + icon(0xF023);
            break;
        case SSL_CERTIFICATE:
            text += " " + icon(0xF0A3);
            break;
        default:
            text += " ?";
        }
    }
    text += " " + icon(get_check_data_hash() ? 0xF00C : 0xF00D);
    text += " " + name;
    label = std::move(text);
}

// The pointer stays valid only until the next build_label replaces `label`.
const char *BaseBackendClient::get_label() const {
    return label.c_str();
}

bool BaseBackendClient::is_enabled() const {
    return enabled.load();
}

void BaseBackendClient::set_enabled(bool value) {
    enabled.store(value);
}

void BaseBackendClient::request_stop() {
    stop_requested.store(true);
}

bool BaseBackendClient::stop_is_requested() const {
    return stop_requested.load();
}

int BaseBackendClient::get_query_state(int *changes) {
    return query.state(changes);
}

// exchange reads and resets the count in one step, so a change counted between the two is not
// lost: after two set_load_state calls the poll gets 2, and the next one gets 0.
int BaseBackendClient::get_load_state(int *changes) {
    if (changes != nullptr)
        *changes = load_changes.exchange(0);
    return load_state.load();
}

void BaseBackendClient::mark_query_done() {
    query.mark_done();
}

std::string BaseBackendClient::get_query_error() const {
    return query.error();
}

void BaseBackendClient::set_query_error(const std::string &text) {
    query.set_error(text);
}

CollectionMap BaseBackendClient::get_collections() const {
    return listed.all();
}

std::set<std::string> BaseBackendClient::get_invalid_zlcs() const {
    return listed.rejected();
}

std::size_t BaseBackendClient::get_invalid_zlc_count() const {
    return listed.rejected_count();
}

void BaseBackendClient::clear_invalid_zlcs() {
    listed.clear_rejected();
}

// The collection pointer is a copy taken under the list lock, so a refresh that replaces the list
// meanwhile cannot free it.
bool BaseBackendClient::iq_enabled(const std::string &collect_id) {
    const auto collection = listed.find(collect_id);
    if (!collection) {
        logger->warn("iq_enabled: unable to find zlc");
        return false;
    }
    return collection->metadata->enableIQ;
}

// Setting RUNNING before the claim means a second call is refused while this one is still
// deciding; the previous worker is joined only after the claim succeeds.
bool BaseBackendClient::load_collection(const std::shared_ptr<CollectionROI> &request) {
    if (stop_requested.load()) {
        logger->debug("load_collection: request_stop");
        return false;
    }
    {
        std::lock_guard lock(load_state_mutex);
        // Check and set under load_state_mutex, so two callers cannot both see a state other than
        // RUNNING and both go on.
        if (load_state.load() == RUNNING) {
            logger->warn("load_collection: load_collection_worker is already running");
            return false;
        }
        load_state.store(RUNNING);
        load_changes.fetch_add(1);
    }
    const CollectionList::Claim claim = listed.claim(request->collect_id, loaded);
    if (claim != CollectionList::Claim::CLAIMED) {
        logger->warn(claim == CollectionList::Claim::NOT_LISTED ? "load_collection: unable to find zlc"
                                                                : "load_collection: zlc already loaded");
        // A refused claim undoes RUNNING with DONE, counted as a change, and queues no request, so
        // the GUI sees the load end with nothing to pop.
        load_state.store(DONE);
        load_changes.fetch_add(1);
        return false;
    }
    logger->debug("load_collection: wait for other threads to finish...");
    // The earlier worker has ended its load, but its thread may still be joinable; it must be
    // joined before load_thread is replaced, since destroying a joinable std::thread calls
    // std::terminate.
    join_load_worker();
    logger->debug("load_collection: other threads finished");
    start_load_worker(request);
    return true;
}

std::shared_ptr<ZelCollection> BaseBackendClient::get_loaded_collection(const std::string &collect_id) {
    return loaded.collection(collect_id);
}

std::shared_ptr<const ZelMetadatumSet> BaseBackendClient::get_zls_metadata(const std::string &collect_id) {
    return loaded.zls(collect_id);
}

std::shared_ptr<const IQMetadatumSet> BaseBackendClient::get_iq_metadata(const std::string &collect_id) {
    return loaded.iq(collect_id);
}

bool BaseBackendClient::peek_loaded_collection(std::shared_ptr<CollectionROI> &out) {
    return loaded.peek(out);
}

void BaseBackendClient::pop_loaded_collection() {
    loaded.pop();
}

void BaseBackendClient::forget_collection(const std::string &collect_id) {
    loaded.forget(collect_id);
}

std::shared_ptr<CollectionTags> BaseBackendClient::get_tags(const std::string &collect_id) {
    return tags.of(collect_id);
}

AllTagsMap BaseBackendClient::get_all_tags() const {
    return tags.copy_all();
}

void BaseBackendClient::set_query_state(RequestState state) {
    query.publish(state);
}

void BaseBackendClient::set_load_state(RequestState state) {
    // Taken so that this store cannot slip between load_collection's check of RUNNING and its own
    // store.
    std::lock_guard lock(load_state_mutex);
    load_state.store(state);
    load_changes.fetch_add(1);
}

void BaseBackendClient::store_loaded(const std::string &collect_id, const std::shared_ptr<ZelCollection> &collection,
                                     std::shared_ptr<const ZelMetadatumSet> zls,
                                     std::shared_ptr<const IQMetadatumSet> iq,
                                     const std::shared_ptr<CollectionROI> &request) {
    loaded.store(*logger, collect_id, collection, std::move(zls), std::move(iq), request);
}

void BaseBackendClient::queue_loaded(const std::shared_ptr<CollectionROI> &request) {
    loaded.queue(request);
}

void BaseBackendClient::spawn_load_worker(std::shared_ptr<CollectionROI> request) {
    logger->debug("load_collection: starting worker");
    // The lambda holds its own copy of the request pointer, so the request outlives the caller's;
    // load_thread holds one thread at a time, which is why load_collection joins the last one
    // first.
    load_thread = std::make_shared<std::thread>([this, request] {
        // Whatever the load waits on (a server, the public backend) gives up once this backend stops.
        const CancelScope closing(stop_requested);
        try {
            load_collection_worker(request);
        } catch (const std::exception &error) {
            logger->error("load_collection_worker: {}", error.what());
            // The same text goes to the log and, with a prefix, to the user: a what() of "timeout"
            // becomes "Loading the collection failed: timeout".
            fail_load(request, std::string("Loading the collection failed: ") + error.what());
        }
    });
    logger->debug("load_collection: done");
}

// Resetting after the join makes a second call a no-op, so the base destructor can run it after
// stop_workers already did.
void BaseBackendClient::join_load_thread() {
    if (load_thread) {
        if (load_thread->joinable())
            load_thread->join();
        load_thread.reset();
    }
}

// The text is set before the request is queued, so whoever pops the request finds the text already
// on it.
void BaseBackendClient::fail_load(const std::shared_ptr<CollectionROI> &request, const std::string &error_text) {
    request->set_error_text(error_text);
    loaded.drop_unfinished(request->collect_id);
    set_load_state(FAILED);
    queue_loaded(request);
}

std::shared_ptr<ZelCollection> BaseBackendClient::find_loaded(const std::string &collect_id) {
    return loaded.find(collect_id);
}

std::shared_ptr<ZelCollection> BaseBackendClient::find_listed(const std::string &collect_id) const {
    return listed.find(collect_id);
}

void BaseBackendClient::replace_collections(CollectionMap collections, RejectedNames invalid) {
    listed.replace(std::move(collections), std::move(invalid));
}

// replace_all swaps the map inside the existing CollectionTags and raises its version, so views
// holding that object copy the new tags.
void BaseBackendClient::replace_tags(const std::string &collect_id, TagMap replacement) {
    get_tags(collect_id)->replace_all(std::move(replacement));
}

void BaseBackendClient::put_tag(const std::shared_ptr<Tag> &tag) {
    get_tags(tag->collect_id)->put(tag);
}

void BaseBackendClient::get_zls(const std::string &collect_id, const std::shared_ptr<ZelMetadatum> &record,
                                std::vector<uint8_t> &out) {
    const std::string key_text = record->key_text();
    // On a view's thread: the read also gives up once this backend stops.
    const CancelScope closing(stop_requested);
    // read_tile only fetches; the digest check and the key check run here after it, so an override
    // cannot leave them out.
    read_tile("get_zls", false, collect_id, record->file, record->startByte, record->sizeBytes, key_text, out);
    check_tile_bytes(*logger, "get_zls", false, get_check_data_hash(), collect_id, record->digest, key_text, out);
    check_tile_key(*logger, collect_id, *record, out);
}

void BaseBackendClient::get_iq(const std::string &collect_id, const std::shared_ptr<IQMetadatum> &record,
                               std::vector<uint8_t> &out) {
    const std::string key_text = record->key_text();
    const CancelScope closing(stop_requested);
    read_tile("get_iq", true, collect_id, record->file, record->startByte, record->sizeBytes, key_text, out);
    check_tile_bytes(*logger, "get_iq", true, get_check_data_hash(), collect_id, record->digest, key_text, out);
    check_tile_key(*logger, collect_id, *record, out);
}

// With this default, `out` reaches the checks in get_zls/get_iq empty.
void BaseBackendClient::read_tile(const char *, bool, const std::string &, uint64_t, uint64_t, uint64_t,
                                  const std::string &, std::vector<uint8_t> &out) {
    out.clear();
}

} // namespace zelvane
