// Reading a YAML document into memory before parsing it.
#include "zelvane/common/base/yaml_file.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace zelvane {

YAML::Node load_yaml_file(const std::filesystem::path &path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return YAML::Load(text);
}

bool settings_file_present(const std::filesystem::path &path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A path through a file (ENOTDIR) is as missing as an absent one.
    if (error && status.type() != std::filesystem::file_type::not_found) {
        throw std::filesystem::filesystem_error("status", path, error);
    }
    return std::filesystem::is_regular_file(status);
}

} // namespace zelvane
