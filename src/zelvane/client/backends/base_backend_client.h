// The Explorer's data backend: the collections one source offers, their loaded tile indexes, tile reads and tags.
#pragma once

#include "zelvane/client/backends/backend_tags.h"
#include "zelvane/client/backends/collection_list.h"
#include "zelvane/client/backends/collection_tags.h"
#include "zelvane/client/backends/loaded_collections.h"
#include "zelvane/client/backends/query_worker.h"
#include "zelvane/client/backends/rejected_names.h"
#include "zelvane/client/backends/request_state.h"
#include "zelvane/common/collection/collection_roi.h"
#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zel_metadatum.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseAuthenticator;

// Security of a backend's connection, as its label shows it.
enum SslMode : std::int32_t { SSL_NONE = 0, SSL_VERIFIED = 1, SSL_CERTIFICATE = 2 };

// Threads: the GUI thread polls states, reads the collection list and the loaded queue, and starts loads and list
// refreshes; the query worker (one QueryWorker, run_query on its thread) and the one load worker fill the maps; the
// assembler threads read tiles and tile indexes; the tag-accepting worker saves tags. Lock order: the list's lock,
// then the loaded collections' lock; the tags' lock is never held together with another. Every map handed out is either
// a copy or never changed after it was handed out. A derived destructor calls stop_workers first, so that no worker
// runs into a derived member that is gone.
class BaseBackendClient {
public:
    // `query_thread_name` names the list refresh thread (15 characters at most).
    BaseBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, std::int32_t provider,
                      const char *query_thread_name = "QueryZLCs");
    // Stops and joins the workers when the derived destructor has not.
    virtual ~BaseBackendClient();

    BaseBackendClient(const BaseBackendClient &) = delete;
    BaseBackendClient &operator=(const BaseBackendClient &) = delete;

    // Provider code of the class: 1 LOCAL, 2 AWS, 3 HTTP.
    virtual int get_provider() const = 0;
    // Whether index files and tile bytes are compared with their blake3 digests.
    virtual bool get_check_data_hash() const = 0;
    // One of SslMode.
    virtual int get_ssl_mode() const = 0;
    // Starts a refresh of the collection list on the query worker and returns at once (GUI thread); nothing when the
    // backend is stopping or a refresh is running.
    virtual void query_zlcs();
    // The bytes of one spectrogram tile of a loaded collection, checked against the record's digest when hash checks
    // are on, always checked as a tile record and against the record's key; `out` is left empty on any failure
    // (callers treat it as missing data). Safe on any number of threads at once. Not virtual: this is the one place
    // where tile bytes from outside are checked, so no backend can hand a view bytes that skipped it.
    void get_zls(const std::string &collect_id, const std::shared_ptr<ZelMetadatum> &record, std::vector<uint8_t> &out);
    // The same for one IQ tile.
    void get_iq(const std::string &collect_id, const std::shared_ptr<IQMetadatum> &record, std::vector<uint8_t> &out);
    // Joins a finished load worker (GUI thread).
    virtual void join_load_worker();
    // Stores an accepted tag and enters it into the collection's tags; false (logged) when it was not stored, so
    // that the caller can keep the tag for another try.
    virtual bool save_tag(const std::shared_ptr<Tag> &tag) = 0;

    void build_label();
    // The tab title: provider icon, [security icon,] hash icon, name.
    const char *get_label() const;
    const std::string &get_name() const { return name; }
    const std::shared_ptr<BaseAuthenticator> &get_authenticator() const { return authenticator; }

    bool is_enabled() const;
    void set_enabled(bool value);
    void request_stop();
    bool stop_is_requested() const;

    // The state; with `changes`, the changes not yet seen, which are then reset to 0.
    int get_query_state(int *changes = nullptr);
    int get_load_state(int *changes = nullptr);
    void mark_query_done();
    std::string get_query_error() const;

    // A copy of the listed collections, taken under the list lock.
    CollectionMap get_collections() const;
    // The names of the collections the last listing rejected: the first RejectedNames::MAX_KEPT of them.
    std::set<std::string> get_invalid_zlcs() const;
    // How many the last listing rejected in all (without copying a name: the GUI asks every frame).
    std::size_t get_invalid_zlc_count() const;
    void clear_invalid_zlcs();
    // The enableIQ of a listed collection; false with a warning when it is not listed.
    bool iq_enabled(const std::string &collect_id);

    // Starts loading the collection the request names; true when the load worker was started (GUI thread).
    bool load_collection(const std::shared_ptr<CollectionROI> &request);
    // The loaded collection and its tile indexes; std::out_of_range "invalid map<K, T> key" for an id not loaded.
    // The index sets are never changed once handed out.
    std::shared_ptr<ZelCollection> get_loaded_collection(const std::string &collect_id);
    std::shared_ptr<const ZelMetadatumSet> get_zls_metadata(const std::string &collect_id);
    std::shared_ptr<const IQMetadatumSet> get_iq_metadata(const std::string &collect_id);
    // The oldest request whose load has ended, without removing it.
    bool peek_loaded_collection(std::shared_ptr<CollectionROI> &out);
    void pop_loaded_collection();
    // Drops the loaded collection and its spectrogram index (the IQ index stays until the next load replaces it).
    void forget_collection(const std::string &collect_id);

    // The tags of one collection, made empty on first request; the same object for the backend's life, so tags
    // saved later appear in it.
    std::shared_ptr<CollectionTags> get_tags(const std::string &collect_id);
    // A copy of every collection's tags.
    AllTagsMap get_all_tags() const;

protected:
    // One refresh of the list, on the query worker: replaces the list and publishes DONE or FAILED with
    // set_query_state, or returns without publishing once a stop is requested. What it throws ends the refresh as
    // FAILED with query_failure_text. This default lists nothing.
    virtual void run_query();
    // The user's text for a refresh that threw.
    virtual std::string query_failure_text(const std::exception &error) const;
    // Starts the thread of load_collection_worker with the request (only from load_collection); by default
    // spawn_load_worker.
    virtual void start_load_worker(std::shared_ptr<CollectionROI> request);
    // Thread body: reads and checks the tile indexes, stores them, queues the request, sets the load state.
    virtual void load_collection_worker(std::shared_ptr<CollectionROI> request) = 0;

    // The bytes [start, start + size) of data file `file` (IQ or spectrogram) of a loaded collection, as read:
    // get_zls/get_iq check them. `out` empty on any failure. `what` and `key_text` name the read in log lines. This
    // default reads nothing.
    virtual void read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file, uint64_t start,
                           uint64_t size, const std::string &key_text, std::vector<uint8_t> &out);

    // Raises the stop flag and joins the query and load workers (the derived destructor, before its members go).
    void stop_workers();
    // Runs load_collection_worker with the request on a new thread kept in load_thread; anything that escapes the
    // worker ends the load as failed with its text, so a thread never dies with an exception.
    void spawn_load_worker(std::shared_ptr<CollectionROI> request);
    // Joins and drops load_thread when it holds one (the GUI thread, or the derived destructor).
    void join_load_thread();

    // Helpers for the derived workers.
    void set_query_state(RequestState state); // stores and counts one change
    // Written by the query worker before it stores FAILED.
    void set_query_error(const std::string &text);
    void set_load_state(RequestState state); // stores under load_state_mutex and counts one change
    void store_loaded(const std::string &collect_id, const std::shared_ptr<ZelCollection> &collection,
                      std::shared_ptr<const ZelMetadatumSet> zls, std::shared_ptr<const IQMetadatumSet> iq,
                      const std::shared_ptr<CollectionROI> &request); // queues the request
    void queue_loaded(const std::shared_ptr<CollectionROI> &request);
    // Ends a load as failed: drops the collection's loaded entry (so it can be loaded again), stores the state 3,
    // then queues the request carrying `error_text` for the user.
    void fail_load(const std::shared_ptr<CollectionROI> &request, const std::string &error_text);
    // The description of a loaded collection, or empty when it was forgotten.
    std::shared_ptr<ZelCollection> find_loaded(const std::string &collect_id);
    // The listed collection, or empty.
    std::shared_ptr<ZelCollection> find_listed(const std::string &collect_id) const;
    // Replaces the list and the rejected names in one step.
    void replace_collections(CollectionMap listed, RejectedNames invalid);
    // Replaces one collection's tags, keeping the object that views hold.
    void replace_tags(const std::string &collect_id, TagMap tags);
    void put_tag(const std::shared_ptr<Tag> &tag);

    const std::shared_ptr<BaseAuthenticator> authenticator;
    const std::string name;
    std::shared_ptr<spdlog::logger> logger;
    std::atomic<bool> enabled{true};
    const std::int32_t provider;

private:
    std::string label;
    std::atomic<bool> stop_requested{false};

    CollectionList listed;

    std::atomic<std::int32_t> load_state{IDLE};
    std::atomic<std::int32_t> load_changes{0};
    std::mutex load_state_mutex;
    std::shared_ptr<std::thread> load_thread; // the current or last load worker

    LoadedCollections loaded;
    BackendTags tags;
    // Last: destroyed first, so its thread is joined before anything it reads goes.
    QueryWorker query;
};

} // namespace zelvane
