// The public cloud backend: published collections from the "ZLC" table, tiles by byte range from storage, tags as
// table items and storage objects, and the central hashes the local and HTTP backends check against.
#pragma once

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/collection/attribute_value.h"

#include <memory>
#include <string>

namespace zelvane {

class AnonAwsAuthenticator;
class BoundedBuffer;

// The table of the central collection records, shared with the Engine that writes them.
inline constexpr const char *CENTRAL_COLLECTION_TABLE = "LocalCollectionsDebug";

// Threads: query_zlcs and the destructor on the GUI thread; the base's query worker (from the first query_zlcs on)
// and at most one load worker; get_zls/get_iq on the assembler threads; get_plain_zlc_hash on the other backends'
// query workers; the tag calls on the tag-accepting worker. Cloud calls are made with no lock held; the clients are
// copied out of the login for each call.
class AwsBackendClient : public BaseBackendClient, public CentralHashSource {
public:
    // Throws std::runtime_error "DEVELOPER ERROR. Anonymous authenticator cast failed" for any other login.
    explicit AwsBackendClient(std::shared_ptr<BaseAuthenticator> authenticator);
    ~AwsBackendClient() override;

    int get_provider() const override { return 2; }
    bool get_check_data_hash() const override { return true; }
    int get_ssl_mode() const override { return SSL_VERIFIED; }
    // The item into "Tag", the object into the tag bucket, then the tag into this backend's tags.
    // False (logged) when the item or the object could not be stored; the tag then stays out of this backend's tags.
    bool save_tag(const std::shared_ptr<Tag> &tag) override;

    // The "plain_zlc_hash" of the collection's central record; empty when unknown, when the record's uuid differs,
    // or on any failure.
    std::string get_plain_zlc_hash(const std::string &uuid, const std::string &collect_id) override;
    // The item into "ExternalTag" and the object into the tag bucket; this backend's tags are not changed.
    // False (logged) when the item or the object could not be stored.
    bool save_external_tag(const std::shared_ptr<Tag> &tag);
    bool put_tag_object(const std::shared_ptr<Tag> &tag);
    static AttributeMap make_tag_item(const Tag &tag);
    std::string get_username() const;

protected:
    // One scan of the collection table, page by page.
    void run_query() override;
    std::string query_failure_text(const std::exception &error) const override;
    void load_collection_worker(std::shared_ptr<CollectionROI> request) override;

private:
    // The whole index object into `into`, refused as soon as it passes the buffer's limit; false with `error` set (and
    // the buffer emptied) on any failure.
    bool fetch_index(const std::string &key, BoundedBuffer &into, std::string &error);
    // Whether the index's digest is `expected`; a mismatch logs both digests.
    bool index_matches(const std::string &name, const BoundedBuffer &index, const std::string &expected) const;
    void read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file, uint64_t start,
                   uint64_t size, const std::string &key_text, std::vector<uint8_t> &out) override;
    bool put_item(const char *table, const char *caller, const Tag &tag);

    std::shared_ptr<AnonAwsAuthenticator> anon_authenticator;
    const std::string data_bucket;
    const std::string tag_bucket;
};

} // namespace zelvane
