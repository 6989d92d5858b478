// Opens a local backend over a published collection and waits for its workers.
#include "support/local_published_backend.h"

#include "support/published_collection.h"
#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelvane::test {

namespace {

class KnownHash : public CentralHashSource {
public:
    explicit KnownHash(std::string hash) : hash(std::move(hash)) {}
    // Returns the same hash whatever it is asked for.
    std::string get_plain_zlc_hash(const std::string &, const std::string &) override { return hash; }

private:
    std::string hash;
};

} // namespace

void use_known_central_hash(std::string hash) {
    // The source is built outside the lock; only the swap is done while holding
    // zel_backend().mutex.
    auto source = std::make_shared<KnownHash>(std::move(hash));
    std::lock_guard lock(zel_backend().mutex);
    zel_backend().hashes = std::move(source);
}

std::shared_ptr<LocalBackendClient> open_local_backend(const std::filesystem::path &data_directory,
                                                       const PublishedCollection &published, const std::string &name) {
    // Installed before the backend exists, so the digest checks during the load compare with this
    // collection's hash.
    use_known_central_hash(published.zlc_hash);
    LocalBackendConfig entry;
    entry.name = name;
    entry.data_directory = data_directory.string();
    entry.check_data_hash = true;
    auto backend = std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(name), entry);
    // The workers report only through their states: poll them.
    backend->query_zlcs();
    while (backend->get_query_state() == RUNNING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Any final state other than FAILED counts as listed.
    if (backend->get_query_state() == FAILED) {
        throw std::runtime_error("open_local_backend: listing the collections failed");
    }
    // A false return means no load worker was started, so there would be nothing to wait on.
    if (!backend->load_collection(
            std::make_shared<CollectionROI>(published.basename, zelvane_plugins::PortalBounds()))) {
        throw std::runtime_error("open_local_backend: the load of " + published.basename + " was not started");
    }
    while (backend->get_load_state() == RUNNING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joining after the state leaves RUNNING ensures the worker has finished before the result is
    // read and before the backend is returned or dropped by a throw.
    backend->join_load_worker();
    if (backend->get_load_state() == FAILED) {
        throw std::runtime_error("open_local_backend: loading " + published.basename + " failed");
    }
    return backend;
}

} // namespace zelvane::test
