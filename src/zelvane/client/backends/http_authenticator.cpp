// Recording a new HTTP backend in the configuration.
#include "zelvane/client/backends/http_authenticator.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/http_backend_config.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {

HttpAuthenticator::HttpAuthenticator(std::string name_) : BaseAuthenticator(std::move(name_)) {
    logger = get_child_logger("HttpAuth", name);
    logger->debug("HttpAuthenticator constructor");
}

HttpAuthenticator::~HttpAuthenticator() {
    logger->debug("HttpAuthenticator destructor");
}

// Credentials are ignored. The entry read from `backend_node` is added only when no listed HTTP
// backend has the same host and port; other fields, such as TLS settings, are not compared.
void HttpAuthenticator::login(const BaseCredentials &, const YAML::Node &backend_node) {
    logger->debug("http backend doesn't need to authenticate");
    const HttpBackendConfig entry = HttpBackendConfig::from_yaml(backend_node);
    bool added = false;
    // The duplicate check and the append run in the same update callback, and `added` carries the
    // outcome out of the lambda.
    Config::update([&](ConfigStruct &config) {
        for (const auto &existing : config.server_http_backends) {
            if (existing.host == entry.host && existing.port == entry.port)
                return;
        }
        config.server_http_backends.push_back(entry);
        added = true;
    });
    // The file is written only when the list changed, so logging in again to a known server leaves
    // it untouched.
    if (added) {
        logger->debug("Adding http backend to config");
        Config::write_instance();
    }
}

// Nothing changes on logout: `login_state` is const and stays LOGGED_IN.
void HttpAuthenticator::logout() {
    logger->debug("http backend doesn't need to authenticate");
}

} // namespace zelvane
