// Checks of the add-backend pages.
#include "zelvane/client/backends/login_checks.h"

#include "zelvane/common/config/config_struct.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace zelvane {
namespace {

// Checks what the add-backend pages take in: a new local backend's name, a local directory and an
// HTTP port text. Each check stops at the first rule broken and returns its message; an empty
// message or error means the input passes. Names are compared through a lowercased copy, so the
// reserved word and duplicate tests ignore letter case. The directory check asks the filesystem,
// and the others read only their arguments.
std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string validate_backend_name(const std::string &name, const ConfigStruct &config) {
    if (name.empty())
        return "Name cannot be empty";
    if (name.size() > 64)
        return "Name cannot be longer than 64 characters";
    // One lowered copy serves every test below; e.g. "Lab:8080" clashes with an HTTP backend of
    // host "lab", port 8080.
    const std::string wanted = lower(name);
    if (wanted.find("zelvane") != std::string::npos)
        return "Name cannot contain 'zelvane'";
    for (const auto &entry : config.server_local_backends) {
        if (lower(entry.name) == wanted)
            return "Name already exists";
    }
    for (const auto &entry : config.server_http_backends) {
        if (lower(fmt::format("{}:{}", entry.host, entry.port)) == wanted)
            return "Name already exists";
    }
    return {};
}

std::string check_local_directory(const std::string &directory) {
    if (directory.empty())
        return "Must specify a directory";
    std::error_code error;
    const auto status = std::filesystem::status(directory, error);
    // Tested before the error code, so a missing path gets its own message even if status also
    // reports an error for it.
    if (status.type() == std::filesystem::file_type::not_found)
        return "Directory doesn't exist";
    if (error)
        return fmt::format("Directory can't be read: {}", error.message());
    if (status.type() != std::filesystem::file_type::directory)
        return "This isn't a directory";
    return {};
}

PortCheck check_http_port(const std::string &text, bool https) {
    PortCheck check;
    // The default stays in place when the text is empty and is returned as it is.
    check.port = https ? 443 : 80;
    if (text.empty())
        return check;
    try {
        // Reads a leading number: " 8080x" gives 8080; "99999999999" throws out_of_range and gets
        // the range message.
        check.port = std::stoi(text);
    } catch (const std::invalid_argument &) {
        check.error = "Port must be a number";
        return check;
    } catch (const std::out_of_range &) {
        check.error = "Port must be between 1 and 65535";
        return check;
    }
    // Catches what stoi accepts but no port is, such as "0" or "-5".
    if (check.port < 1 || check.port > 65535)
        check.error = "Port must be between 1 and 65535";
    return check;
}

} // namespace zelvane
