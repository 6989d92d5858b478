// The HTTP server page.
#include "zelvane/client/app/http_login.h"

#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_credentials.h"
#include "zelvane/client/backends/login_checks.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/utilities.h"
#include "zelvane/common/config/http_backend_config.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace zelvane {
namespace {

// Copies at most 127 characters into the fixed error buffer and always terminates it, so longer
// messages are cut off rather than written past the end.
void set_error(HttpLoginFields &fields, const std::string &text) {
    const size_t n = std::min(text.size(), sizeof(fields.error) - 1);
    std::memcpy(fields.error, text.data(), n);
    fields.error[n] = '\0';
}

} // namespace

// A single function-local static shared by every HTTP page. The inputs therefore survive between
// frames and between HttpLogin instances.
HttpLoginFields &http_login_fields() {
    static HttpLoginFields fields;
    return fields;
}

HttpLogin::HttpLogin() : logger(get_child_logger("HttpLogin", "")) {}

// Drawn every frame. ImGui writes straight into the shared fields' char buffers, bounded by each
// buffer's size; the port, for example, holds 7 characters.
void HttpLogin::render() {
    auto &fields = http_login_fields();
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();
    help_marker("Does the server use HTTP or HTTPS? HTTPS provides security, specifically checking the hostname "
                "(VERIFY_HOST) and checking the server's SSL certificate (VERIFY_PEER).");
    ImGui::SameLine();
    ImGui::RadioButton("HTTP", &fields.protocol, 0);
    ImGui::SameLine();
    ImGui::RadioButton("HTTPS", &fields.protocol, 1);
    help_marker("The main part of the URL: the domain name or IP address of the machine that stores the .zlc, .zlm "
                "and .zls files.");
    ImGui::SameLine();
    ImGui::InputText("Host", fields.host, sizeof(fields.host));
    help_marker("Port number. By default, HTTP uses port 80 and HTTPS uses port 443. Leave blank to use the default "
                "port.");
    ImGui::SameLine();
    ImGui::InputText("Port", fields.port, sizeof(fields.port));
    help_marker("CA (Certificate Authority) certificate file. If left blank, libcurl will attempt to use your system's "
                "CA certificates");
    ImGui::SameLine();
    ImGui::InputText("CA Cert", fields.ca_cert, sizeof(fields.ca_cert));
    draw_check_data_hashes(fields.check_data_hash, true);
    // InputInt returns true only when the value changed. So timeout_ms is recomputed only then,
    // and the defaults 30 and 30000 must be kept consistent by hand.
    if (ImGui::InputInt("Timeout (seconds)", &fields.timeout_s, 1, 100)) {
        // Kept in range while typing, so the milliseconds never overflow and a request never waits forever.
        fields.timeout_s = std::clamp(fields.timeout_s, HTTP_TIMEOUT_MIN_S, HTTP_TIMEOUT_MAX_S);
        fields.timeout_ms = fields.timeout_s * 1000;
    }
    help_marker("Timeout in seconds for the HTTP requests. This is the maximum time to wait for a response from the "
                "server.");
    ImGui::Separator();
    // The URL preview is built every frame from the raw inputs, before any of the checks in
    // press_next.
    ImGui::Text("URL: %s", base_url(fields.protocol == 1, fields.host, std::string_view(fields.port)).c_str());
    if (fields.error[0] != '\0')
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", fields.error);
    draw_next_and_cancel(fields.error);
}

// Checks host, then time-out, then port, stopping at the first failure with its message in the
// error buffer. The entry and authenticator are made only when all three pass. For example, an
// empty host shows "Must specify a host" and leaves backend_node empty.
void HttpLogin::press_next() {
    auto &fields = http_login_fields();
    if (fields.host[0] == '\0') {
        set_error(fields, "Must specify a host");
        return;
    }
    if (fields.timeout_ms < HTTP_TIMEOUT_MIN_S * 1000 || fields.timeout_ms > HTTP_TIMEOUT_MAX_S * 1000) {
        set_error(fields,
                  fmt::format("Timeout must be between {} and {} seconds", HTTP_TIMEOUT_MIN_S, HTTP_TIMEOUT_MAX_S));
        return;
    }
    const bool https = fields.protocol == 1;
    const PortCheck port = check_http_port(fields.port, https);
    if (!port.error.empty()) {
        set_error(fields, port.error);
        return;
    }
    const HttpBackendConfig entry(https, fields.host, port.port, fields.ca_cert, fields.check_data_hash,
                                  fields.timeout_ms);
    backend_node = entry.to_yaml();
    // The authenticator is keyed by the name HttpBackendConfig derives from the entry, since this
    // page has no name field.
    authenticator = std::make_shared<HttpAuthenticator>(entry.name);
    authenticator->login(HttpCredentials(), backend_node);
    // Resets the shared inputs after the login, so the next add-backend run starts from the
    // defaults. backend_node keeps the new entry.
    fields.reset();
}

// Runs the base class's cancel first, then resets every shared input, including the protocol and
// time-out, to its default.
void HttpLogin::press_cancel() {
    BaseLogin::press_cancel();
    http_login_fields().reset();
}

} // namespace zelvane
