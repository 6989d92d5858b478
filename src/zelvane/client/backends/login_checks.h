// The checks of the add-backend pages, apart from their drawing: backend names, directories, HTTP ports.
// Functions of their arguments only: any thread, as long as the configuration handed in does not change meanwhile
// (the add-backend pages call them on the GUI thread).
#pragma once

#include <string>

namespace zelvane {

struct ConfigStruct;

// Empty when `name` may name a new local backend, else the message: "Name cannot be empty", "Name cannot be longer
// than 64 characters", "Name cannot contain 'zelvane'" (any letter case), "Name already exists" (the name of a
// configured local backend or "host:port" of an HTTP backend, letter case ignored).
std::string validate_backend_name(const std::string &name, const ConfigStruct &config);

// Empty when `directory` is an existing directory, else "Must specify a directory", "Directory doesn't exist",
// "This isn't a directory", or "Directory can't be read: {reason}" when its status cannot be read.
std::string check_local_directory(const std::string &directory);

// The port of the HTTP page: the scheme's default (443 or 80) for an empty text; otherwise the number at the start of
// the text as the standard string-to-int conversion reads it (leading blanks, a sign, trailing characters ignored).
struct PortCheck {
    int port = 0;
    std::string error; // "Port must be a number" or "Port must be between 1 and 65535"
};
PortCheck check_http_port(const std::string &text, bool https);

} // namespace zelvane
