// Collection file names.
#include "zelvane/common/collection/collection_file_names.h"

#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/collection/tag.h"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Shown in the error, shortened so that a hostile text cannot flood the log.
std::string shown(const std::string &text) {
    // Texts longer than 40 characters are cut to their first 40 followed by "...", so a
    // 100-character basename shows as 43 characters.
    return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

// Returns its argument unchanged so each builder can check and use the basename in one expression;
// a failed check throws before any path text is built.
const std::string &checked_id(const std::string &basename) {
    if (!is_collection_id(basename))
        throw std::invalid_argument(fmt::format("Not a collection id: '{}'", shown(basename)));
    return basename;
}

// With fragmented set the name goes one folder deeper, e.g. "/data", true, "x.zlm" gives
// "/data/fragmented/x.zlm" (with the platform's separator).
std::string in_folder(const std::string &directory, bool fragmented, const std::string &name) {
    fs::path path(directory);
    if (fragmented)
        path /= "fragmented";
    return (path / name).string();
}

} // namespace

std::string get_zlm_path(const std::string &directory, const std::string &basename, bool fragmented) {
    return in_folder(directory, fragmented, checked_id(basename) + ".zlm");
}

// n is written in plain decimal, so file 3 is "{basename}-3.zls".
std::string get_zls_path(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented) {
    return in_folder(directory, fragmented, fmt::format("{}-{}.zls", checked_id(basename), n));
}

std::string get_iqm_path(const std::string &directory, const std::string &basename, bool fragmented) {
    return in_folder(directory, fragmented, checked_id(basename) + ".iqm");
}

std::string get_iqs_path(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented) {
    return in_folder(directory, fragmented, fmt::format("{}-{}.iqs", checked_id(basename), n));
}

std::string get_uuid_path(const std::string &directory, const std::string &basename) {
    return in_folder(directory, false, checked_id(basename) + ".uuid");
}

std::string get_zlc_path(const std::string &directory, const std::string &basename) {
    return in_folder(directory, false, checked_id(basename) + ".zlc");
}

// Both the tag uuid and the collection id become parts of the path, so both are checked, the uuid
// first.
std::string get_zlt_path(const std::string &directory, const std::string &collect_id, const Tag &tag) {
    if (!is_uuid_text(tag.uuid))
        throw std::invalid_argument(fmt::format("Not a tag uuid: '{}'", shown(tag.uuid)));
    return (fs::path(directory) / checked_id(collect_id) / (tag.uuid + ".zlt")).string();
}

std::string make_zlt_path(const std::string &directory, const std::string &collect_id, const Tag &tag) {
    std::string path = get_zlt_path(directory, collect_id, tag);
    const fs::path folder = fs::path(path).parent_path();
    // create_directories also makes every missing parent; errors from the file system propagate as
    // exceptions.
    if (!fs::exists(folder))
        fs::create_directories(folder);
    return path;
}

} // namespace zelvane
