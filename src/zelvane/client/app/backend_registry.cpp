// Entering a backend into the application's backend map.
#include "zelvane/client/app/backend_registry.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/hashing.h"

#include <utility>

namespace zelvane {

std::string register_backend(std::mutex &mutex, BackendMap &backends, const std::shared_ptr<BaseBackendClient> &backend,
                             bool start_query) {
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
    // The earlier backend's workers may still read its folder or server: end them before it is forgotten.
    if (replaced && replaced != backend) {
        replaced->request_stop();
        replaced->join_load_worker();
    }
    return key;
}

} // namespace zelvane
