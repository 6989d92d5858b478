// Base addresses, pixel mapping, file checks.
#include "zelvane/common/base/utilities.h"

#include <fmt/format.h>

#include <fstream>

namespace zelvane {

std::string base_url(bool tls, std::string_view host, std::string_view port) {
    const std::string_view default_port = tls ? "443" : "80";
    const char *scheme = tls ? "https" : "http";
    if (port.empty() || port == default_port) {
        return fmt::format("{}://{}", scheme, host);
    }
    return fmt::format("{}://{}:{}", scheme, host, port);
}

// Goes through the text overload, so 443 with TLS or 80 without gives an address with no port.
std::string base_url(bool tls, std::string_view host, int port) {
    return base_url(tls, host, std::to_string(port));
}

// Example: pixel 50 of an extent of 200 over low 10 and high 30 gives 50 / 200 * 20 + 10 = 15.
double pixel_to_value(double pixel, double low, double high, float extent) {
    return pixel / static_cast<double>(extent) * (high - low) + low;
}

bool file_exists(const std::string &path) {
    return std::ifstream(path, std::ios::binary).is_open();
}

} // namespace zelvane
