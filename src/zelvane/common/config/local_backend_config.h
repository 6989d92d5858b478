// One local data directory of the configuration, with the inventory of what lies in it.
// Threads: entries of the configuration record (inventory included) are changed on the GUI thread under
// Config::lock_record() and read elsewhere in Config::snapshot copies; an entry of one's own: any thread, one writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace zelvane {

struct LocalBackendConfig {
    std::string authentication_method;
    // As configured; may hold "${VAR}" references. The configuration load stores the resolved absolute path.
    std::string data_directory;
    std::string name;
    bool check_data_hash = true;
    // Switched off by the load when the directory cannot be used, and by populate when its free space
    // cannot be read.
    bool enable = true;

    // Inventory, replaced whole by populate (bytes; bare file names in listing order).
    std::uint64_t free_space = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t download_bytes = 0;
    std::uint64_t public_bytes = 0;
    std::uint64_t prep_bytes = 0;
    std::uint64_t tag_bytes = 0;
    std::vector<std::string> download_files;
    std::vector<std::string> public_files;
    std::vector<std::string> prep_files;
    std::vector<std::string> tag_files;

    LocalBackendConfig() = default;
    // An entry added by the local login: enabled, no authentication method; inventoried at once.
    LocalBackendConfig(std::string name, std::string data_directory, bool check_data_hash);

    // One element of server.local_backends; `enable` and `check_data_hash` default to true. Throws the YAML
    // library's error for a missing required key or a value of the wrong kind. Inventoried at once.
    static LocalBackendConfig from_yaml(const YAML::Node &node);
    // {authentication: {method}, data_directory, name, enable, check_data_hash}; no inventory.
    YAML::Node to_yaml() const;

    // data_directory with its environment references expanded (as far as they resolve).
    std::filesystem::path data_directory_path() const;
    std::filesystem::path prep_path() const;
    std::filesystem::path public_path() const;
    // The raw files' folder: the data directory joined with "downloads" (nothing checked or created).
    std::filesystem::path downloads_dir() const;

    // Creates the data directory, then its "downloads", "public" and "prep" folders, each with all missing parents,
    // every new folder's entry synced into its parent. The first that cannot be made throws
    // std::filesystem::filesystem_error "create_directories" with its path, and the later ones are not attempted.
    void create_directories() const;

    // Refreshes the whole inventory; a switched-off entry only has it zeroed. Never throws for a folder that
    // cannot be read: that listing ends with a warning.
    void populate();
    void populate_downloads();
    void populate_public();
    void populate_prep();
    void populate_tags();

    bool operator==(const LocalBackendConfig &) const = default;
};

// The entry of a new configuration: "default", the folder engine_data of the default share directory.
LocalBackendConfig default_local_backend_config();

} // namespace zelvane
