// One HTTP server of the configuration that serves a data directory.
// Threads: entries of the configuration record are changed on the GUI thread under Config::lock_record() and read
// elsewhere in Config::snapshot copies; an entry of one's own: any thread, one writer at a time.
#pragma once

#include <cstdint>
#include <string>

namespace YAML {
class Node;
}

namespace zelvane {

struct HttpBackendConfig {
    bool enable = false;
    std::int32_t port = 0;
    std::string host;
    // Always "host:port"; never stored in the file.
    std::string name;
    bool ssl_enable = false;
    std::string ssl_cacert;
    std::string ssl_cert;
    std::string ssl_key;
    bool check_data_hash = true;
    std::int32_t timeout_ms = 30000;

    HttpBackendConfig() = default;
    // An entry added by the HTTP login: enabled, no client certificate or key.
    HttpBackendConfig(bool ssl_enable, std::string host, std::int32_t port, std::string ssl_cacert,
                      bool check_data_hash, std::int32_t timeout_ms);

    // One element of server.http_backends; `check_data_hash` defaults to true and `timeout_ms` to 30000.
    // Throws the YAML library's error for a missing required key or a value of the wrong kind.
    static HttpBackendConfig from_yaml(const YAML::Node &node);
    // {enable, port, host, ssl: {enable, cacert, cert, key}, check_data_hash, timeout_ms}.
    YAML::Node to_yaml() const;

    // "https://host[:port]" or "http://host[:port]", the port left out where it is the scheme's default.
    std::string url() const;

    bool operator==(const HttpBackendConfig &) const = default;
};

} // namespace zelvane
