// Recording a new local data directory in the configuration.
#include "zelvane/client/backends/local_authenticator.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/local_backend_config.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {

LocalAuthenticator::LocalAuthenticator(std::string name_) : BaseAuthenticator(std::move(name_)) {
    // name is the member that BaseAuthenticator's constructor set from name_, so the child logger
    // can be made only here in the body.
    logger = get_child_logger("LocalAuth", name);
    logger->debug("LocalAuthenticator constructor");
}

LocalAuthenticator::~LocalAuthenticator() {
    logger->debug("LocalAuthenticator destructor");
}

// The credentials are ignored; only the backend node is read.
void LocalAuthenticator::login(const BaseCredentials &, const YAML::Node &backend_node) {
    logger->debug("local backend doesn't need to authenticate");
    const LocalBackendConfig entry = LocalBackendConfig::from_yaml(backend_node);
    bool added = false;
    // added is captured by reference and set inside the update callback. The file is written only
    // after the callback has returned.
    Config::update([&](ConfigStruct &config) {
        for (const auto &existing : config.server_local_backends) {
            if (existing.name != entry.name)
                continue;
            if (existing.data_directory != entry.data_directory)
                logger->error("Local backend {} already exists in config with different data_directory", entry.name);
            // This returns from the lambda only, leaving the configuration unchanged. The first
            // entry with the same name decides.
            return;
        }
        config.server_local_backends.push_back(entry);
        added = true;
    });
    // Saving only after an append means a repeated login for an existing name never rewrites the
    // file.
    if (added)
        Config::write_instance();
}

// Nothing changes: get_login_state keeps returning LOGGED_IN.
void LocalAuthenticator::logout() {
    logger->debug("local backend doesn't need to authenticate");
}

} // namespace zelvane
