// Small shared helpers: the base address of an HTTP server, the mapping of pixels onto value ranges, and whether a
// file can be read.
// Functions of their arguments (and of the file system for `file_exists`): any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// "https://host" for TLS on port 443, "http://host" for plain port 80, else "scheme://host:port".
std::string base_url(bool tls, std::string_view host, int port);
// The same; an empty port text also counts as the default port, any other text ("0443") is written unchanged.
std::string base_url(bool tls, std::string_view host, std::string_view port);

// pixel / extent * (high - low) + low.
double pixel_to_value(double pixel, double low, double high, float extent);

// True when the file at `path` can be opened for reading (it is closed again at once).
bool file_exists(const std::string &path);

} // namespace zelvane
