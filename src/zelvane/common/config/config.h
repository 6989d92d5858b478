// The configuration singleton: loads, checks, corrects and saves the configuration file of both programs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zelvane/common/config/config_struct.h"

namespace spdlog {
class logger;
}
namespace YAML {
class Node;
}

namespace zelvane {

inline constexpr const char *CONFIG_FILE_NAME = "zelvane_config.yml";

// Reading the record from several threads:
// - The GUI thread changes members in place; it does so inside Config::update (or while holding
//   Config::lock_record()), then saves with Config::write_instance.
// - Any other thread reads through Config::snapshot(): a private copy taken under the same lock, so it never
//   sees a half-changed record. A component that keeps the live pointer from Config::config_struct() on a
//   worker thread must hold Config::lock_record() while it reads members.
class Config {
public:
    // Runs the whole load (see create_instance); use create_instance rather than constructing directly.
    Config();
    ~Config();
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;

    // Makes the singleton, which installs the defaults at once, then loads (or creates) and checks the file.
    // Problems go to config_error_text(), never out as exceptions, except when no share directory can be found
    // at all (std::runtime_error).
    static void create_instance();
    // Drops the record, then the singleton.
    static void release_instance();
    // The live record (shared, not copied); throws std::runtime_error "Config::config_struct is null".
    static std::shared_ptr<ConfigStruct> config_struct();
    // A consistent private copy of the record for other threads; throws like config_struct().
    static std::shared_ptr<const ConfigStruct> snapshot();
    // Runs `change` on the live record under the record lock (GUI thread). Throws like config_struct().
    static void update(const std::function<void(ConfigStruct &)> &change);
    // The record lock (recursive, so a holder may also call update, snapshot or write_instance).
    static std::unique_lock<std::recursive_mutex> lock_record();
    // Saves the record through a temporary file and a rename, then writes the fonts. False (and an error
    // log line) when the file could not be written; the previous file is then left whole.
    static bool write_instance();

    // Expands and makes `path` absolute (relative to the share directory); true when it is a directory that
    // exists (created first when `create`) and can be listed. `quiet` hides only the creation failures.
    bool validate_directory(std::string &path, const std::string &label, bool create, bool quiet);
    // Expands and makes `path` absolute; true when it is a regular file, or is absent and not `required`.
    bool validate_file_in_share(std::string &path, const std::string &label, bool required);

private:
    void load();

    std::shared_ptr<spdlog::logger> logger_;
};

// The share directory in effect: the default one, then the accepted share_path once the load validated it.
std::filesystem::path get_share_dir();
// share directory / "zelvane_config.yml", as fixed by the load.
std::filesystem::path config_file_path();
// Every problem the load found, as one Markdown bullet list; two or more characters mean errors.
std::string config_error_text();

// Compares `node` with `schema`, adds the keys whose schema marker carries a default, and appends one
// "* {prefix}.{key} ...\n" line per problem to `errors`. Never throws for any shape of `node`.
void compare_schema(YAML::Node node, const YAML::Node &schema, const std::string &prefix, std::string &errors);

// The console sink level (spdlog's numbering) for a configured loglevel: 0 error, 1 warning, 2 info, 3 debug,
// 4 trace, 5 critical; -1 for any other value, which leaves the sink as it is.
int sink_level_for_loglevel(int loglevel);
// Sets the console sink of every listed logger to the configured loglevel (start-up, after the load).
void apply_log_level(int loglevel);

// Writes the five embedded fonts into the share directory, the text fonts under the record's font names.
void write_embedded_fonts();

} // namespace zelvane
