// The add-backend page of an HTTP server that serves a data directory: protocol, host, port, CA file, hash checks
// and time-out.
// Threads: the page, its fields and its checks live on the GUI thread, like every add-backend page.
#pragma once

#include "zelvane/common/gui/base_login.h"

#include <yaml-cpp/yaml.h>

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// Inputs shared by every HttpLogin and kept across frames; reset by "Cancel" and by a successful "Next".
// The time-outs the page accepts, in seconds.
inline constexpr int HTTP_TIMEOUT_MIN_S = 1;
inline constexpr int HTTP_TIMEOUT_MAX_S = 3600;

struct HttpLoginFields {
    int protocol = 0; // 0 HTTP, 1 HTTPS
    char host[256] = "";
    char port[8] = "";       // at most 7 characters
    char ca_cert[4096] = ""; // a whole path
    bool check_data_hash = true;
    int timeout_s = 30;
    int timeout_ms = 30000;
    char error[128] = "";

    void reset() { *this = HttpLoginFields(); }
};
HttpLoginFields &http_login_fields();

class HttpLogin : public BaseLogin {
public:
    HttpLogin();
    void render() override;

    void press_next() override;
    // Also clears the page's texts.
    void press_cancel() override;

    // The new entry, in the form of the configuration's http_backends; empty until "Next" succeeded.
    const YAML::Node &get_backend_node() const { return backend_node; }

private:
    YAML::Node backend_node;
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace zelvane
