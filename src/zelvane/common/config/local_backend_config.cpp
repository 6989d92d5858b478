// One local data directory of the configuration, with the inventory of what lies in it.
#include "zelvane/common/config/local_backend_config.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <regex>
#include <system_error>
#include <utility>

#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/share_dir.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Each pattern is a function-local static, compiled once on first use rather than once per file
// name. A match needs "blc" at the start, "_guppi_" somewhere, and ".raw" or ".raw.partial" at the
// end; "blc7_guppi_a.raw.partial" matches, but "xblc7_guppi_a.raw" does not.
const std::regex &download_pattern() {
    static const std::regex pattern("^blc.*_guppi_.*\\.raw(\\.partial)?$");
    return pattern;
}
const std::regex &public_meta_pattern() {
    // Exactly 32 lowercase hex digits, then ".zlc" or ".zlm". Uppercase hex digits do not match.
    static const std::regex pattern("^[a-f0-9]{32}\\.(zlc|zlm)$");
    return pattern;
}
const std::regex &prep_meta_pattern() {
    // The same names as public metadata, plus ".chk".
    static const std::regex pattern("^[a-f0-9]{32}\\.(zlc|zlm|chk)$");
    return pattern;
}
const std::regex &tile_data_pattern() {
    // Hex name, a hyphen and one or more decimal digits, as in 32 hex digits followed by
    // "-12.zls".
    static const std::regex pattern("^[a-f0-9]{32}-[0-9]+\\.zls$");
    return pattern;
}
const std::regex &collection_folder_pattern() {
    static const std::regex pattern("^[a-f0-9]{32}$");
    return pattern;
}
const std::regex &tag_file_pattern() {
    // A lowercase UUID-shaped name (8-4-4-4-12 hex groups) with ".zlt".
    static const std::regex pattern("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\\.zlt$");
    return pattern;
}

bool matches(const std::string &name, const std::regex &pattern) {
    // regex_match must cover the whole name, so the ^ and $ anchors are redundant, and a longer
    // name containing a match is rejected.
    return std::regex_match(name, pattern);
}

// Appends the names of `dir`'s entries that `wanted` accepts and adds their sizes; a listing or sizing error
// leaves what was counted so far and is passed on.
template <typename Wanted>
void count_files(const fs::path &dir, Wanted wanted, std::vector<std::string> &files, std::uint64_t &bytes) {
    // Only the folder's own entries are listed, without descending. The throwing forms of the
    // iterator and file_size are used, so an error ends the listing and the caller's catch handles
    // it.
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (wanted(name)) {
            files.push_back(name);
            bytes += entry.file_size();
        }
    }
}

bool is_prep_file(const std::string &name) {
    return matches(name, prep_meta_pattern()) || matches(name, tile_data_pattern());
}

} // namespace

LocalBackendConfig::LocalBackendConfig(std::string name_, std::string data_directory_, bool check_data_hash_)
    : data_directory(std::move(data_directory_)), name(std::move(name_)), check_data_hash(check_data_hash_) {
    // enable defaults to true here, so a new entry is inventoried, and may be switched off, before
    // the constructor returns.
    populate();
}

LocalBackendConfig LocalBackendConfig::from_yaml(const YAML::Node &node) {
    LocalBackendConfig entry;
    // The required keys are read first. A missing one throws before populate ever touches the
    // disk.
    entry.authentication_method = node["authentication"]["method"].as<std::string>();
    entry.data_directory = node["data_directory"].as<std::string>();
    if (node["enable"].IsDefined()) {
        // enable is read before populate, so an entry saved as disabled is only zeroed and its
        // folders are never listed.
        entry.enable = node["enable"].as<bool>();
    }
    if (node["check_data_hash"].IsDefined()) {
        entry.check_data_hash = node["check_data_hash"].as<bool>();
    }
    entry.name = node["name"].as<std::string>();
    spdlog::trace("Creating LocalBackendConfig: {}", entry.name);
    entry.populate();
    return entry;
}

YAML::Node LocalBackendConfig::to_yaml() const {
    YAML::Node node(YAML::NodeType::Map);
    YAML::Node authentication(YAML::NodeType::Map);
    authentication["method"] = authentication_method;
    node["authentication"] = authentication;
    node["data_directory"] = data_directory;
    node["name"] = name;
    node["enable"] = enable;
    node["check_data_hash"] = check_data_hash;
    return node;
}

fs::path LocalBackendConfig::data_directory_path() const {
    std::string expanded = data_directory;
    // expanded starts as a copy of data_directory before the expansion writes into it.
    expand_env_vars(data_directory, expanded);
    return fs::path(expanded);
}

fs::path LocalBackendConfig::prep_path() const {
    return data_directory_path() / "prep";
}

fs::path LocalBackendConfig::public_path() const {
    return data_directory_path() / "public";
}

fs::path LocalBackendConfig::downloads_dir() const {
    return data_directory_path() / "downloads";
}

void LocalBackendConfig::create_directories() const {
    // Parents come before children. The data directory is first, so its subfolders are made inside
    // it.
    for (const fs::path &dir : {data_directory_path(), downloads_dir(), public_path(), prep_path()}) {
        // Synced into its parent as it is made: a published collection is lost with a folder entry that never
        // reached the disk.
        make_folders(dir);
    }
}

void LocalBackendConfig::populate() {
    if (!enable) {
        // A disabled entry gets no file-system access at all. Its whole inventory is reset so
        // stale counts from an earlier populate do not linger.
        free_space = used_bytes = download_bytes = public_bytes = prep_bytes = tag_bytes = 0;
        download_files.clear();
        public_files.clear();
        prep_files.clear();
        tag_files.clear();
        return;
    }
    spdlog::trace("Populating downloads for LocalBackendConfig: {}", name);
    populate_downloads();
    spdlog::trace("Populating public for LocalBackendConfig: {}", name);
    populate_public();
    spdlog::trace("Populating prep for LocalBackendConfig: {}", name);
    populate_prep();
    spdlog::trace("Populating tag for LocalBackendConfig: {}", name);
    populate_tags();
    spdlog::trace("Checking available space: {}", name);

    // The load stores the directory expanded, but an entry added by a login may still hold references; asking
    // for the space of the literal "${VAR}/..." would switch a good directory off.
    std::error_code error;
    // A data directory that does not exist yet also fails here and switches the entry off. The
    // listings above have already run by then.
    const fs::space_info space = fs::space(data_directory_path(), error);
    if (error) {
        spdlog::warn("Unable to get available space for local backend {}: {}", name, error.message());
        free_space = 0;
        enable = false;
    } else {
        free_space = space.available;
    }
    // Free space is not part of the total; for example, tags 100, public 200, prep 300 and
    // downloads 400 give 1000.
    used_bytes = tag_bytes + public_bytes + prep_bytes + download_bytes;
    spdlog::trace("{} used, {} download, {} public, {} prep, {} tags, {}", used_bytes, download_bytes, public_bytes,
                  prep_bytes, tag_bytes, name);
}

// Every listing catches its own errors, existence checks included: a folder that cannot even be tested
// (permissions) must not take the whole configuration load down with it.
void LocalBackendConfig::populate_downloads() {
    // Cleared first, so a listing that fails midway leaves a partial count rather than the
    // previous one.
    download_files.clear();
    download_bytes = 0;
    try {
        const fs::path dir = downloads_dir();
        if (!fs::exists(dir)) {
            return;
        }
        count_files(
            dir, [](const std::string &file) { return matches(file, download_pattern()); }, download_files,
            download_bytes);
    } catch (const std::exception &e) {
        spdlog::warn("Error reading download files: {}", e.what());
    }
}

void LocalBackendConfig::populate_public() {
    public_files.clear();
    public_bytes = 0;
    try {
        const fs::path dir = public_path();
        spdlog::trace("Checking public dir: {}", dir.string());
        if (!fs::exists(dir)) {
            return;
        }
        spdlog::trace("Iterating through: {}", dir.string());
        // dir is captured only for the trace messages. Matching uses the bare name alone.
        const auto wanted = [&dir](const std::string &file) {
            spdlog::trace("Looking for zlc and zlm files: {}", dir.string());
            if (matches(file, public_meta_pattern())) {
                return true;
            }
            spdlog::trace("Looking for zls files: {}", dir.string());
            return matches(file, tile_data_pattern());
        };
        count_files(dir, wanted, public_files, public_bytes);
    } catch (const std::exception &e) {
        spdlog::warn("Error reading public files: {}", e.what());
    }
}

void LocalBackendConfig::populate_prep() {
    prep_files.clear();
    prep_bytes = 0;
    const fs::path dir = prep_path();
    try {
        if (!fs::exists(dir)) {
            return;
        }
        count_files(dir, is_prep_file, prep_files, prep_bytes);
    } catch (const std::exception &e) {
        spdlog::warn("Error reading prep files: {}", e.what());
    }
    // The fragmented folder gets its own try, so an error in the main prep listing does not skip
    // it. Its names join the same prep_files list, and a name present in both folders is listed
    // twice. A missing prep folder returns early above, so fragmented is then never examined.
    try {
        const fs::path fragmented = dir / "fragmented";
        if (fs::exists(fragmented)) {
            count_files(fragmented, is_prep_file, prep_files, prep_bytes);
        }
    } catch (const std::exception &e) {
        spdlog::warn("Error reading fragmented prep files: {}", e.what());
    }
}

void LocalBackendConfig::populate_tags() {
    tag_files.clear();
    tag_bytes = 0;
    try {
        const fs::path dir = data_directory_path();
        if (!fs::exists(dir)) {
            return;
        }
        // Only top-level folders with 32-hex-digit names are searched. Tag names from all of them
        // are pooled as bare names and their sizes are summed into one total.
        for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
            if (matches(entry.path().filename().string(), collection_folder_pattern())) {
                count_files(
                    entry.path(), [](const std::string &file) { return matches(file, tag_file_pattern()); }, tag_files,
                    tag_bytes);
            }
        }
    } catch (const std::exception &e) {
        spdlog::warn("Error reading tag files: {}", e.what());
    }
}

LocalBackendConfig default_local_backend_config() {
    LocalBackendConfig entry;
    entry.name = "default";
    // enable and check_data_hash keep their true defaults, and authentication_method stays empty.
    // populate then switches the entry off if engine_data's space cannot be read.
    entry.data_directory = (default_share_dir() / "engine_data").string();
    entry.populate();
    return entry;
}

} // namespace zelvane
