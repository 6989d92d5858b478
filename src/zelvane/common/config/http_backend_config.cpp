// One HTTP server of the configuration that serves a data directory.
#include "zelvane/common/config/http_backend_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <utility>

#include "zelvane/common/base/utilities.h"

namespace zelvane {
namespace {

// For example, host "localhost" and port 8080 give "localhost:8080".
std::string host_port_name(const std::string &host, std::int32_t port) {
    return fmt::format("{}:{}", host, port);
}

} // namespace

// The name initializer reads the members host and port, not the moved-from parameter. This only
// works because port and host are declared before name in the struct. enable is forced true, and
// ssl_cert and ssl_key stay empty.
HttpBackendConfig::HttpBackendConfig(bool ssl_enable_, std::string host_, std::int32_t port_, std::string ssl_cacert_,
                                     bool check_data_hash_, std::int32_t timeout_ms_)
    : enable(true), port(port_), host(std::move(host_)), name(host_port_name(host, port)), ssl_enable(ssl_enable_),
      ssl_cacert(std::move(ssl_cacert_)), check_data_hash(check_data_hash_), timeout_ms(timeout_ms_) {}

// enable, port, host and the four ssl keys are required. Each as<> throws on a missing or mistyped
// value, and no partial entry is returned.
HttpBackendConfig HttpBackendConfig::from_yaml(const YAML::Node &node) {
    HttpBackendConfig entry;
    entry.enable = node["enable"].as<bool>();
    entry.port = node["port"].as<std::int32_t>();
    entry.host = node["host"].as<std::string>();
    // Rebuilt from the parsed values because to_yaml never writes name.
    entry.name = host_port_name(entry.host, entry.port);
    const YAML::Node ssl = node["ssl"];
    entry.ssl_enable = ssl["enable"].as<bool>();
    entry.ssl_cacert = ssl["cacert"].as<std::string>();
    entry.ssl_cert = ssl["cert"].as<std::string>();
    entry.ssl_key = ssl["key"].as<std::string>();
    // Absent keys keep the member defaults, true and 30000.
    if (node["check_data_hash"].IsDefined()) {
        entry.check_data_hash = node["check_data_hash"].as<bool>();
    }
    if (node["timeout_ms"].IsDefined()) {
        entry.timeout_ms = node["timeout_ms"].as<std::int32_t>();
    }
    return entry;
}

YAML::Node HttpBackendConfig::to_yaml() const {
    YAML::Node node(YAML::NodeType::Map);
    node["enable"] = enable;
    node["port"] = port;
    node["host"] = host;
    YAML::Node ssl(YAML::NodeType::Map);
    ssl["enable"] = ssl_enable;
    ssl["cacert"] = ssl_cacert;
    ssl["cert"] = ssl_cert;
    ssl["key"] = ssl_key;
    node["ssl"] = ssl;
    // Both optional keys are always written, so a saved file no longer relies on the defaults.
    node["check_data_hash"] = check_data_hash;
    node["timeout_ms"] = timeout_ms;
    return node;
}

std::string HttpBackendConfig::url() const {
    return base_url(ssl_enable, host, port);
}

} // namespace zelvane
