// The collections of a local data directory's "public" folder: listed and checked, loaded, read tile by tile, tagged.
#pragma once

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/common/config/local_backend_config.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelvane {

// Threads: query_zlcs and the destructor on the GUI thread; the base's query worker and at most one load worker;
// get_zls/get_iq on any number of assembler threads (each call opens its own file handle); save_tag on the
// tag-accepting worker. The query worker hashes files and asks the public backend for central hashes without holding
// the list's lock: it builds the new list aside and swaps it in, so the GUI never waits for a walk of the folder.
class LocalBackendClient : public BaseBackendClient {
public:
    // Starts no thread. Logs on the child "Local_{name}".
    LocalBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, const LocalBackendConfig &entry);
    // Stops and joins the query and load workers.
    ~LocalBackendClient() override;

    // Why a listing with hash checks fails without the public backend's central hashes, and what the user can do.
    static constexpr const char *NO_PUBLIC_BACKEND =
        "Zelvane Backend not available: hash checks are on for this backend, and they need the central hashes of the "
        "Zelvane Public backend (offline, or not signed in). To list its collections, sign in to Zelvane Public "
        "(Tools > View/Edit Configuration > Add Backend) and press Retry, or turn hash checks off for this backend in "
        "the settings (Tools > View/Edit Configuration, its \"Hash Checks\" box).";

    int get_provider() const override { return 1; }
    bool get_check_data_hash() const override { return check_data_hash; }
    int get_ssl_mode() const override { return SSL_NONE; }
    // Writes "{root}/{collect id}/{uuid}.zlt" through a temporary file and a rename, then enters the tag.
    bool save_tag(const std::shared_ptr<Tag> &tag) override;

    std::string get_root() const { return root.string(); }

protected:
    // One walk of the folder; a filesystem error or anything else thrown fails the refresh with its text.
    void run_query() override;
    std::string query_failure_text(const std::exception &error) const override;
    void load_collection_worker(std::shared_ptr<CollectionROI> request) override;

private:
    // One description file of the listing: the collection when every check passed; otherwise empty, with
    // `rejected` set when its name belongs in the rejected list.
    std::shared_ptr<ZelCollection> check_collection(const std::filesystem::path &zlc, const std::string &stem,
                                                    bool &rejected, bool &fatal);
    // Reads the tags of one listed collection, deleting what cannot be a tag of it and the temporary files of saves
    // that never ended; a tag folder that leads outside the data directory is left alone. Each tag kept takes its
    // held bytes from `bytes_left`; once a tag does not fit, it and the rest of the folder are left unlisted (logged).
    void load_tags(const std::string &basename, uint64_t &bytes_left);

    // The texts of one kind of index file in the load.
    struct IndexFile {
        const char *suffix;        // "zlm" or "iqm"
        const char *mismatch_word; // how the digest-mismatch line begins
        const std::string &expected_hash;
        const char *hash_failed_text; // the request's texts
        const char *mismatch_text;
        const char *unreadable_text;
    };
    // Reads an index file once, through one checked descriptor: a regular file (not a link) within `bound`, matching
    // its digest when hash checks are on, holding whole records. Its bytes; nothing after failing the load.
    std::optional<std::vector<uint8_t>> read_index_file(const std::shared_ptr<CollectionROI> &request,
                                                        const std::string &path, std::optional<uint64_t> bound,
                                                        const IndexFile &kind);
    // The bytes [startByte, stopByte) of a data file (spectrogram or IQ), as read; the base class checks them.
    void read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file, uint64_t start,
                   uint64_t size, const std::string &key_text, std::vector<uint8_t> &out) override;

    const std::filesystem::path root;
    const bool check_data_hash;
    // Nothing is written or deleted outside it, whatever links the folders hold.
    const std::filesystem::path data_directory;
};

} // namespace zelvane
