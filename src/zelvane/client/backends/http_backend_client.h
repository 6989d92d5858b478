// The collections a plain web server publishes from a data directory's "public" folder: listing, index loads and
// tile byte ranges over HTTP or HTTPS.
#pragma once

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/listing_errors.h"
#include "zelvane/client/backends/tile_read_budget.h"
#include "zelvane/common/config/http_backend_config.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The Range header value of a tile: first and last byte, both included ("100-199" for start 100, size 100).
std::string http_range_text(uint64_t start, uint64_t size);

// Threads: query_zlcs and the destructor on the GUI thread; the base's query worker (from the first query_zlcs on)
// and at most one load worker; get_zls/get_iq on any number of assembler threads. Every request is bounded by
// `timeout_ms` (connect and whole transfer) and ends within about a second of request_stop, so the destructor's joins
// never wait on a stalled server. Every answer is bounded in size as it arrives: an index by what its description
// allows, so no server can make the Explorer hold more than a real collection would.
// Every answer is checked: its HTTP status, and for tiles the exact length of the range, so an error page, a 416 or
// a whole file sent by a server that ignores Range never becomes tile data (a 200 is taken only with a Content-Range
// naming exactly the range asked for). A tile record claiming more than a tile of its collection can hold is refused
// before it is requested, and the tile reads in flight together hold a bounded number of bytes; a read waiting for room
// gives up once its backend stops or the view that asked closes. Certificates are always verified on https addresses.
class HttpBackendClient : public BaseBackendClient {
public:
    // What the tile reads of all views may hold at once (their answers, before they are checked and handed over).
    static constexpr uint64_t MAX_TILE_READ_BYTES = 256ULL << 20;

    // Starts no thread. Logs on the child "Http_{name}". `tile_read_bytes` is the tile reads' budget (smaller in tests,
    // so that a few reads fill it).
    HttpBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, const HttpBackendConfig &entry,
                      uint64_t tile_read_bytes = MAX_TILE_READ_BYTES);
    ~HttpBackendClient() override;

    int get_provider() const override { return 3; }
    bool get_check_data_hash() const override { return check_data_hash; }
    int get_ssl_mode() const override;
    // Why a tag is never saved here: a web server is read-only to the Explorer.
    static constexpr const char *TAGS_READ_ONLY = "HTTP backends are read-only: tags cannot be saved on them";
    // Refuses: logs TAGS_READ_ONLY as a warning and returns false; the backend's tags stay as they were.
    bool save_tag(const std::shared_ptr<Tag> &tag) override;

    std::string get_url() const { return server_url; }

protected:
    // One request for the listing page, then one check per listed collection.
    void run_query() override;
    std::string query_failure_text(const std::exception &error) const override;
    void load_collection_worker(std::shared_ptr<CollectionROI> request) override;

private:
    struct Transfer;
    struct Fetched;
    class HandlePool;

    // One listed basename: the collection when every check passed; else empty with a line added to `errors`.
    // `fatal` is set when there is no public backend.
    std::shared_ptr<ZelCollection> check_candidate(const std::string &basename, ListingErrors &errors, bool &fatal);
    // GET of `url` (a range when `range` is not empty); the body when the status is the one expected and the body
    // fits `max_bytes` (digested on the way in when `digest` is set); else empty with `error` set. Ends early, with an
    // error, once the backend is asked to stop.
    Fetched fetch(const std::string &url, const std::string &range, uint64_t max_bytes, bool digest = false) const;
    // The index file "{basename}.{kind}", refused as soon as it passes `max_bytes` (none: the description bounds
    // nothing, so no index of it is taken) and, with hash checks on, compared with `expected`; empty with `failure`
    // (the user's text) set and the reason logged on any failure.
    std::vector<uint8_t> fetch_index(const std::string &basename, const char *kind, std::optional<uint64_t> max_bytes,
                                     const std::string &expected, std::string &failure) const;
    void read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file, uint64_t start,
                   uint64_t size, const std::string &key_text, std::vector<uint8_t> &out) override;

    const std::string server_url;
    const std::string ca_cert;
    const std::int32_t verify_host;
    const std::int32_t verify_peer;
    const bool check_data_hash;
    const std::int32_t timeout_ms;
    std::unique_ptr<HandlePool> handles;
    // The tile reads of all views together hold at most this many bytes at once.
    TileReadBudget tile_reads;
};

} // namespace zelvane
