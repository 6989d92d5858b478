// Entering, replacing and removing the application's backends.
#include "zelvane/client/app/backend_registry.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/hashing.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace zelvane {
namespace {

// The backend's workers may still read its folder or server: they end before it is forgotten.
void stop_and_join(BaseBackendClient &backend) {
    backend.request_stop();
    backend.join_load_worker();
}

} // namespace

std::string BackendRegistry::add(const std::shared_ptr<BaseBackendClient> &backend, bool start_query) {
    const std::string key = md5_hex(backend->get_name());
    std::shared_ptr<BaseBackendClient> replaced;
    {
        std::lock_guard lock(mutex);
        replaced = std::exchange(backends[key], backend);
        if (start_query) {
            backend->query_zlcs();
        }
        if (backend->get_name() == "Zelvane Public") {
            publish_public_backend(std::dynamic_pointer_cast<AwsBackendClient>(backend));
        }
    }
    if (replaced && replaced != backend) {
        stop_and_join(*replaced);
    }
    return key;
}

bool BackendRegistry::remove(const std::string &key) {
    std::shared_ptr<BaseBackendClient> removed;
    {
        std::lock_guard lock(mutex);
        auto found = backends.find(key);
        if (found == backends.end()) {
            return false;
        }
        removed = std::move(found->second);
        backends.erase(found);
    }
    stop_and_join(*removed);
    return true;
}

void BackendRegistry::remove_all(spdlog::logger &logger) {
    BackendMap removed;
    {
        std::lock_guard lock(mutex);
        removed.swap(backends);
    }
    // Every backend is told first, so that none waits on a server while another is joined: a request one backend
    // makes of another (the public backend's central hashes) is aborted as soon as either stops.
    for (auto &[key, backend] : removed) {
        backend->request_stop();
    }
    for (auto &[key, backend] : removed) {
        logger.debug("deleting backend");
        stop_and_join(*backend);
        backend.reset();
        logger.debug("deleted backend");
    }
}

bool BackendRegistry::contains(const std::string &key) const {
    std::lock_guard lock(mutex);
    return backends.count(key) != 0;
}

bool BackendRegistry::empty() const {
    std::lock_guard lock(mutex);
    return backends.empty();
}

BackendMap BackendRegistry::snapshot() const {
    std::lock_guard lock(mutex);
    return backends;
}

} // namespace zelvane
