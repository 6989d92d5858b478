// The configuration singleton: loads, checks, corrects and saves the configuration file of both programs.
#include "zelvane/common/config/config.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/share_dir.h"
#include "zelvane/common/base/yaml_file.h"
#include "zelvane/common/config/embedded_fonts.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Process-wide state, all guarded by one recursive lock so that a holder may call the other operations.
std::recursive_mutex state_mutex;
// The current singleton; create_instance replaces it and release_instance clears it.
std::shared_ptr<Config> instance;
// The live record. config_struct, snapshot and update throw while it is null, e.g. after
// release_instance.
std::shared_ptr<ConfigStruct> current_record;
// Set while an instance exists. logger() falls back to spdlog's default logger otherwise, so the
// free helpers can log before or after an instance.
std::shared_ptr<spdlog::logger> config_logger;
// Relative paths from the config resolve against this folder. load sets it first from the default
// record, then from the validated share_path.
fs::path share_dir;
// Derived once per load from the default share path; a share_path inside the file does not move
// it.
fs::path config_path;
// Collected user-facing problems. Some steps append and others overwrite, and load clears it
// first.
std::string error_text;

std::shared_ptr<spdlog::logger> logger() {
    return config_logger ? config_logger : spdlog::default_logger();
}

// The status of `path`, or nothing (with a message appended) when it cannot even be queried; a missing path is
// no failure. Access denied and the like must not end the program, only this setting.
bool query_status(const fs::path &path, const std::string &label, fs::file_status &status) {
    std::error_code error;
    status = fs::status(path, error);
    // A missing path counts as success with type not_found whatever the error code says, so each
    // caller decides whether absence is allowed.
    if (status.type() == fs::file_type::not_found || !error) {
        return true;
    }
    // The message is appended and logged, and the false result makes the caller drop only this
    // setting.
    error_text += fmt::format("* {} {} cannot be checked: {}\n", label, path.string(), error.message());
    logger()->error("{}", error_text);
    return false;
}

void make_absolute(std::string &path) {
    // For example, "fonts/a.ttf" with share_dir "/s" becomes "/s/fonts/a.ttf", and "../x" under
    // "/s/d" becomes "/s/x". This is purely lexical; the file system is not consulted.
    if (!fs::path(path).is_absolute()) {
        path = (share_dir / path).lexically_normal().string();
    }
}

// The text before the first underscore is the type, the text after it the default of an optional key.
struct Marker {
    std::string type;
    std::string default_text;
    bool has_default = false;
};

// Splits at the first underscore: "int_5" gives type "int" with default "5", "string_a_b" gives
// "string" with default "a_b", and "bool" gives a required bool.
Marker parse_marker(const std::string &text) {
    const std::size_t underscore = text.find('_');
    if (underscore == std::string::npos) {
        return {text, {}, false};
    }
    return {text.substr(0, underscore), text.substr(underscore + 1), true};
}

// False when the value does not convert to `type`; `known` tells whether the schema named a type we know.
bool type_matches(const YAML::Node &value, const std::string &type, bool &known) {
    // The conversions only test convertibility and their results are dropped. Both "int" and
    // "long" must fit std::int32_t, and "none" accepts any value.
    known = true;
    try {
        if (type == "string") {
            value.as<std::string>();
        } else if (type == "int" || type == "long") {
            value.as<std::int32_t>();
        } else if (type == "float") {
            value.as<float>();
        } else if (type == "double") {
            value.as<double>();
        } else if (type == "bool") {
            value.as<bool>();
        } else if (type != "none") {
            known = false;
        }
        return true;
    } catch (const YAML::Exception &) {
        return false;
    }
}

// Placeholders in order: the rejected value, the eight codes 0 to 7, then the value it was reset
// to.
const char *const TIME_DIRECTION_MESSAGE =
    "* client.portal.time_direction {} is not valid. Please edit your config to use available time_direction:\n"
    "    {} = Vertical, Time Ascending, Freq Ascending \n"
    "    {} = Horizontal, Time Ascending, Freq Ascending\n"
    "    {} = Vertical, Time Descending, Freq Ascending \n"
    "    {} = Horizontal, Time Descending, Freq Ascending\n"
    "    {} = Vertical, Time Ascending, Freq Descending \n"
    "    {} = Horizontal, Time Ascending, Freq Descending\n"
    "    {} = Vertical, Time Descending, Freq Descending \n"
    "    {} = Horizontal, Time Descending, Freq Descending\n"
    "  Defaulting to {}\n";

const char *const MEMORY_METHOD_MESSAGE =
    "* server.engine.memory_limit_method {} is not valid. Please edit your config to use available "
    "memory_limit_method:\n"
    "    {} = percent used\n"
    "    {} = percent free\n"
    "    {} = GB used\n"
    "    {} = GB free\n"
    "  Defaulting to {}\n";

const char *const MEMORY_LIMIT_MESSAGE =
    "* server.engine.memory_limit {} is not valid. Please edit your config to use a "
    "value between {} and {}\n  Defaulting to {}\n";

void check_time_direction(YAML::Node portal) {
    const std::int32_t value = portal["time_direction"].as<std::int32_t>();
    // The unsigned cast folds negatives into the same test: -1 becomes 4294967295, which is above
    // 7, so it is reset just as 8 would be.
    if (static_cast<std::uint32_t>(value) > 7u) {
        portal["time_direction"] = 0;
        // The message reports the value read back from the node rather than a repeated literal.
        const std::int32_t reset = portal["time_direction"].as<std::int32_t>();
        error_text += fmt::format(fmt::runtime(TIME_DIRECTION_MESSAGE), value, 0, 1, 2, 3, 4, 5, 6, 7, reset);
    }
}

// The corrections run in order, and each later test sees the earlier ones. For example, min 9500
// and max 10000 pass the first two tests, but their span of 500 is below 1000, so they become 20
// and 10000.
void check_audible_range(YAML::Node range) {
    const float min = range["min"].as<float>();
    if (min < 5.0f) {
        range["min"] = 5;
        error_text += fmt::format("* client.portal.audible_range.min {} is not valid. Please edit your config to use "
                                  "a value greater than 5\n  Defaulting to 5\n",
                                  min);
    }
    const float max = range["max"].as<float>();
    if (max > 20000.0f) {
        range["max"] = 20000;
        error_text += fmt::format("* client.portal.audible_range.max {} is not valid. Please edit your config to use "
                                  "a value less than 20000\n  Defaulting to 20000\n",
                                  max);
    }
    const float new_min = range["min"].as<float>();
    const float new_max = range["max"].as<float>();
    if (new_max - new_min < 1000.0f) {
        range["max"] = 10000;
        range["min"] = 20;
        error_text += fmt::format("* client.portal.audible_range.min/max {}/{} is not valid. Please edit your config "
                                  "to ensure max - min > 1000\n  Defaulting to 20, 10000\n",
                                  new_min, new_max);
    }
}

void check_memory_limit(YAML::Node engine) {
    const std::int32_t method = engine["memory_limit_method"].as<std::int32_t>();
    // An unknown method resets the method and returns at once, leaving the limit unchecked against
    // the new method.
    if (method < 0 || method > 3) {
        engine["memory_limit_method"] = 0;
        const std::int32_t reset = engine["memory_limit_method"].as<std::int32_t>();
        error_text += fmt::format(fmt::runtime(MEMORY_METHOD_MESSAGE), method, 0, 1, 2, 3, reset);
        return;
    }
    const float limit = engine["memory_limit"].as<float>();
    const double shown = static_cast<double>(limit);
    // The allowed range depends on the method: 0 allows 10..80, 1 allows 20..90, and 2 and 3 only
    // require at least 1. For method 0, a limit of 95 becomes 80 and 5 becomes 10; the message
    // shows the original value.
    const auto reset_to = [&](int low, int high, int reset) {
        engine["memory_limit"] = reset;
        error_text += fmt::format(fmt::runtime(MEMORY_LIMIT_MESSAGE), shown, low, high, reset);
    };
    if (method == 0) {
        if (limit < 10.0f) {
            reset_to(10, 80, 10);
        } else if (limit > 80.0f) {
            reset_to(10, 80, 80);
        }
    } else if (method == 1) {
        if (limit < 20.0f) {
            reset_to(20, 90, 20);
        } else if (limit > 90.0f) {
            reset_to(20, 90, 90);
        }
    } else if (limit < 1.0f) {
        engine["memory_limit"] = 1;
        error_text += fmt::format("* server.engine.memory_limit {} is not valid. Please edit your config to use a "
                                  "value greater than 1\n  Defaulting to 1\n",
                                  shown);
    }
}

void check_min_disk_space(YAML::Node engine) {
    const float value = engine["min_disk_space_GB"].as<float>();
    // Values below 1 GB are raised to 1; there is no upper limit.
    if (value < 1.0f) {
        engine["min_disk_space_GB"] = 1;
        error_text += fmt::format("* server.engine.min_disk_space_GB {} is not valid. Please edit your config to use "
                                  "a value greater than 1\n  Defaulting to 1\n",
                                  value);
    }
}

void check_current_local_backend(YAML::Node server) {
    const auto complain = [&](std::int32_t value) {
        server["current_local_backend"] = 0;
        error_text += fmt::format("* server.current_local_backend {} is not valid. Please edit your config to use "
                                  "available local_backends:\n    0 = default\n  Defaulting to 0 = default\n",
                                  value);
    };
    // A negative index is first reset to 0.
    const std::int32_t value = server["current_local_backend"].as<std::int32_t>();
    if (value < 0) {
        complain(value);
    }
    // The value is read again so a reset value is also tested: it must be below the number of
    // local backends, e.g. 3 with two backends becomes 0.
    const std::int32_t again = server["current_local_backend"].as<std::int32_t>();
    if (static_cast<std::size_t>(again) >= server["local_backends"].size()) {
        complain(again);
    }
}

// Each check writes its correction into the tree and appends a message. yaml-cpp nodes are
// handles, so these writes land in the caller's root.
void check_ranges(YAML::Node root) {
    check_time_direction(root["client"]["portal"]);
    check_audible_range(root["client"]["portal"]["audible_range"]);
    check_memory_limit(root["server"]["engine"]);
    check_min_disk_space(root["server"]["engine"]);
    check_current_local_backend(root["server"]);
}

// Only language 0 and loglevel 2 are accepted; anything else is reset and reported.
void check_language_and_loglevel(YAML::Node root) {
    const std::int32_t language = root["language"].as<std::int32_t>();
    if (language != 0) {
        error_text += fmt::format("* Language {} not supported.\n  Please edit your config to use available "
                                  "language:\n    0 = English\n  Defaulting to 0 = English\n",
                                  language);
        root["language"] = 0;
    }
    const std::int32_t loglevel = root["loglevel"].as<std::int32_t>();
    if (loglevel != 2) {
        error_text += fmt::format("* Loglevel {} not supported.\n  Please edit your config to use available "
                                  "loglevel:\n    2 = info\n  Defaulting to 2 = info\n",
                                  loglevel);
        root["loglevel"] = 2;
    }
}

} // namespace

// The logger is published before loading so the free helpers log through it; the lock is held for
// the whole load.
Config::Config() : logger_(get_logger("Config")) {
    std::lock_guard lock(state_mutex);
    config_logger = logger_;
    load();
}

// Clears the shared logger only if it is still this instance's, so a newer instance holding a
// different logger keeps its own.
Config::~Config() {
    logger_->debug("Config::~Config()");
    std::lock_guard lock(state_mutex);
    if (config_logger == logger_) {
        config_logger.reset();
    }
}

void Config::create_instance() {
    // The new instance is fully built, and has loaded the file, before it replaces the old one.
    auto created = std::make_shared<Config>();
    std::shared_ptr<Config> previous;
    {
        std::lock_guard lock(state_mutex);
        previous = std::move(instance);
        instance = created;
    }
    // The old instance is destroyed after the swap and outside the lock. When both instances share
    // the named logger, its destructor clears config_logger, so it is set again afterwards.
    if (previous) {
        // The old instance logs its end through the shared "Config" logger; keep that logger current.
        previous.reset();
        std::lock_guard lock(state_mutex);
        config_logger = created->logger_;
    }
}

// The record is cleared too, so config_struct, snapshot and update throw until the next
// create_instance.
void Config::release_instance() {
    std::lock_guard lock(state_mutex);
    current_record.reset();
    instance.reset();
}

// Returns the live record itself, not a copy. Changes made through it are seen by every holder,
// and the mutex guards them only while the caller holds lock_record.
std::shared_ptr<ConfigStruct> Config::config_struct() {
    std::lock_guard lock(state_mutex);
    if (!current_record) {
        throw std::runtime_error("Config::config_struct is null");
    }
    return current_record;
}

// A copy taken under the lock, so its reader sees one consistent state whatever later happens to
// the live record.
std::shared_ptr<const ConfigStruct> Config::snapshot() {
    std::lock_guard lock(state_mutex);
    if (!current_record) {
        throw std::runtime_error("Config::config_struct is null");
    }
    return std::make_shared<const ConfigStruct>(*current_record);
}

// change runs with the lock held. Because the mutex is recursive, it may call the other operations
// on this thread.
void Config::update(const std::function<void(ConfigStruct &)> &change) {
    std::lock_guard lock(state_mutex);
    if (!current_record) {
        throw std::runtime_error("Config::config_struct is null");
    }
    change(*current_record);
}

// While the returned lock is held, every operation of this file on another thread waits.
std::unique_lock<std::recursive_mutex> Config::lock_record() {
    return std::unique_lock(state_mutex);
}

bool Config::write_instance() {
    // Text and path are copied under the lock so that the slower file write happens without
    // holding it.
    std::string text;
    fs::path path;
    {
        std::lock_guard lock(state_mutex);
        if (!current_record) {
            spdlog::critical("Config::write_instance() config_struct is null");
            return false;
        }
        std::ostringstream stream;
        stream << current_record->to_yaml() << '\n';
        text = stream.str();
        path = config_path;
    }
    bool written = true;
    try {
        write_file_atomically(path, text);
    } catch (const std::exception &e) {
        logger()->error("{}", e.what());
        written = false;
    }
    // Fonts are written even when the config write failed; the returned result reflects the config
    // file only.
    write_embedded_fonts();
    return written;
}

// Expands environment variables, resolves against share_dir and writes the result back into path.
// create makes a missing folder, and quiet keeps creation failures out of error_text while still
// logging them.
bool Config::validate_directory(std::string &path, const std::string &label, bool create, bool quiet) {
    std::lock_guard lock(state_mutex);
    const std::string as_written = path;
    const std::string message = expand_env_vars(as_written, path);
    error_text += message;
    // A non-empty message means expansion failed; it is already in error_text.
    if (!message.empty()) {
        logger_->error("validate_directory error: {}", error_text);
        return false;
    }
    make_absolute(path);
    const fs::path dir(path);
    fs::file_status status;
    if (!query_status(dir, label, status)) {
        return false;
    }
    if (status.type() == fs::file_type::not_found) {
        if (!create) {
            error_text = fmt::format("* {} {} doesn't exist", label, path);
            logger_->error("{}", error_text);
            return false;
        }
        std::error_code error;
        const bool created = fs::create_directories(dir, error);
        if (error) {
            if (!quiet) {
                error_text =
                    fmt::format("* {} {} doesn't exist and could not be created: {}", label, path, error.message());
            }
            logger_->info("Exception when creating directories {}: {} {}", path, error_text, error.message());
            return false;
        }
        // create_directories returns false when it made nothing. Since the path was just found
        // missing, this is treated as failure.
        if (!created) {
            if (!quiet) {
                error_text =
                    fmt::format("* {} {} doesn't exist and could not be created (unknown reason))", label, path);
            }
            logger_->info("Failed to create directories {}: {}", path, error_text);
            return false;
        }
        // Queried again so that the directory test below sees the folder just created.
        if (!query_status(dir, label, status)) {
            return false;
        }
    }
    if (!fs::is_directory(status)) {
        error_text = fmt::format("* {} {} is not a directory", label, path);
        logger_->error("{}", error_text);
        return false;
    }
    // A folder that exists but cannot be listed would fail every later use of it.
    std::error_code error;
    // The iterator only proves the folder can be listed; it is dropped unused.
    fs::directory_iterator listing(dir, error);
    if (error) {
        error_text += fmt::format("* {} {} cannot be read: {}\n", label, path, error.message());
        logger_->error("{}", error_text);
        return false;
    }
    return true;
}

// Same expansion and resolution as validate_directory. A missing file passes when not required,
// and an existing entry that is not a regular file always fails.
bool Config::validate_file_in_share(std::string &path, const std::string &label, bool required) {
    std::lock_guard lock(state_mutex);
    const std::string as_written = path;
    const std::string message = expand_env_vars(as_written, path);
    error_text += message;
    if (!message.empty()) {
        logger_->error("validate_file_in_share error: {}", error_text);
        return false;
    }
    make_absolute(path);
    fs::file_status status;
    if (!query_status(fs::path(path), label, status)) {
        return false;
    }
    if (status.type() == fs::file_type::not_found) {
        if (!required) {
            return true;
        }
        error_text = fmt::format("* {} {} doesn't exist", label, path);
        logger_->error("{}", error_text);
        return false;
    }
    if (fs::is_regular_file(status)) {
        return true;
    }
    error_text = fmt::format("* {} {} is not a file", label, path);
    logger_->error("{}", error_text);
    return false;
}

// Runs under state_mutex (the constructor holds it).
void Config::load() {
    // A fresh load starts a fresh list of problems (only matters when the singleton is made again).
    error_text.clear();
    // Defaults come first, so every early return below leaves the default record in place.
    current_record = std::make_shared<ConfigStruct>();
    // The default share path locates the config file itself.
    share_dir = fs::path(current_record->share_path);
    config_path = share_dir / CONFIG_FILE_NAME;

    fs::file_status status;
    if (!query_status(config_path, "config file", status)) {
        // Writing defaults over a file that we merely could not look at could destroy the user's settings.
        return;
    }
    // Anything other than a regular file, including a missing one, gets the defaults written.
    if (status.type() != fs::file_type::regular) {
        logger_->debug("Config file {} does not exist. Creating default config file.", config_path.string());
        write_instance();
        return;
    }

    logger_->debug("Loading config file: {}", config_path.string());
    // Fonts are written from the default record here; write_instance writes them again after a
    // successful load.
    write_embedded_fonts();

    YAML::Node root;
    // A parse failure keeps the defaults and leaves the file untouched.
    try {
        root = load_yaml_file(config_path);
    } catch (const std::exception &e) {
        error_text = fmt::format("* Unable to parse config file: {}\n", e.what());
        logger_->error("{}", error_text);
        return;
    }

    try {
        // compare_schema also inserts defaults for missing optional keys into root.
        compare_schema(root, YAML::Load(config_schema_text()), "", error_text);
    } catch (const std::exception &e) {
        error_text += fmt::format("* Unable to compare config file with its schema: {}\n", e.what());
    }
    // Any schema problem stops the load before a value is used, and the file stays as written.
    if (!error_text.empty()) {
        logger_->error("Schema comparison error: {}", error_text);
        return;
    }

    try {
        std::string share_path = root["share_path"].as<std::string>();
        // share_path must already exist; it is never created.
        if (!validate_directory(share_path, "share_path", false, false)) {
            return;
        }
        root["share_path"] = share_path;
        // From here on, relative font and data paths resolve against the file's share_path.
        share_dir = fs::path(share_path);

        for (const char *key : {"font", "font_bold"}) {
            std::string font = root["imgui"][key].as<std::string>();
            // Both fonts are required; the first missing one ends the load.
            if (!validate_file_in_share(font, fmt::format("imgui.{}", key), true)) {
                return;
            }
            root["imgui"][key] = font;
        }

        check_ranges(root);

        // Entries are handles into root, so the assignments update the tree. An unusable data
        // directory disables that backend instead of ending the load.
        for (YAML::Node entry : root["server"]["local_backends"]) {
            std::string data_directory = entry["data_directory"].as<std::string>();
            const bool usable = validate_directory(data_directory, "server.local_backends.data_directory", true, true);
            entry["enable"] = usable;
            entry["data_directory"] = data_directory;
        }

        // Only enabled backends with SSL enabled and a non-empty cacert are checked. A missing
        // cacert file is accepted, but a path that is not a regular file ends the load.
        for (YAML::Node entry : root["server"]["http_backends"]) {
            if (!entry["enable"].as<bool>() || !entry["ssl"]["enable"].as<bool>()) {
                continue;
            }
            std::string cacert = entry["ssl"]["cacert"].as<std::string>();
            if (cacert.empty()) {
                continue;
            }
            if (!validate_file_in_share(cacert, "server.http_backends.ssl.cacert", false)) {
                return;
            }
            entry["ssl"]["cacert"] = cacert;
        }

        check_language_and_loglevel(root);

        // The record is replaced only here, after every check, so a failure anywhere above keeps
        // the defaults.
        current_record = ConfigStruct::from_yaml(root);
    } catch (const std::exception &e) {
        // Only a tree the schema let through in a shape the record cannot take gets here (e.g. a map as the
        // authentication method); the defaults stay and the file is left alone.
        error_text += fmt::format("* Unable to read config file: {}\n", e.what());
        logger_->error("{}", error_text);
        return;
    }
    // Writes the corrected record back, so inserted defaults, absolute paths and reset values
    // reach the file.
    write_instance();
}

std::filesystem::path get_share_dir() {
    std::lock_guard lock(state_mutex);
    return share_dir;
}

std::filesystem::path config_file_path() {
    std::lock_guard lock(state_mutex);
    return config_path;
}

std::string config_error_text() {
    std::lock_guard lock(state_mutex);
    return error_text;
}

void compare_schema(YAML::Node node, const YAML::Node &schema, const std::string &prefix, std::string &errors) {
    // A null node, such as an empty document or a null sequence entry, is accepted and may receive
    // defaults.
    if (!node.IsMap() && !node.IsNull()) {
        errors += prefix.empty() ? std::string("* The config file must be a map of settings\n")
                                 : fmt::format("* {} must be a map\n", prefix);
        return;
    }
    // Lookups go through a const view: the non-const one would turn a null node into an empty map.
    const YAML::Node &view = node;
    // Keys are checked in schema order; keys present in the file but absent from the schema are
    // not reported.
    for (const auto &item : schema) {
        const std::string key = item.first.as<std::string>();
        const YAML::Node &rule = item.second;
        const YAML::Node value = view[key];
        switch (rule.Type()) {
        case YAML::NodeType::Map:
            if (!value.IsDefined()) {
                errors += fmt::format("* {}.{} is missing\n", prefix, key);
            } else if (!value.IsMap()) {
                errors += fmt::format("* {}.{} must be a map\n", prefix, key);
            } else {
                compare_schema(value, rule, prefix + "." + key, errors);
            }
            break;
        case YAML::NodeType::Sequence:
            if (!value.IsDefined()) {
                errors += fmt::format("* {}.{} is missing\n", prefix, key);
            } else if (!value.IsSequence()) {
                errors += fmt::format("* {}.{} must be a sequence\n", prefix, key);
            } else {
                for (YAML::Node element : value) {
                    if (element.IsMap() || element.IsNull()) {
                        // rule[0], the first element of the schema sequence, describes every
                        // element of the file's sequence.
                        compare_schema(element, rule[0], prefix + "." + key, errors);
                    } else {
                        errors += fmt::format("* {}.{} entries must be maps\n", prefix, key);
                    }
                }
            }
            break;
        case YAML::NodeType::Scalar:
        case YAML::NodeType::Null: {
            const Marker marker = parse_marker(rule.as<std::string>());
            if (!value.IsDefined()) {
                if (!marker.has_default) {
                    errors += fmt::format("* {}.{} is missing\n", prefix, key);
                    break;
                }
                // The default is stored as text and type-checked below, e.g. "5" for an int. node
                // is a handle, so the default reaches the caller's tree.
                node[key] = marker.default_text;
            }
            bool known = true;
            // view[key] is read again so that an inserted default is the value tested.
            if (!type_matches(view[key], marker.type, known)) {
                errors += fmt::format("* {}.{} is not type {}\n", prefix, key, marker.type);
            } else if (!known) {
                errors += fmt::format("* schema {}.{} has unsupported type\n", prefix, key);
            }
            break;
        }
        default:
            errors += fmt::format("* schema {}.{} must be either Map or Scalar\n", prefix, key);
            break;
        }
    }
}

// Maps the config's loglevel to spdlog levels. 5 maps to critical, outside the order of 0 to 4,
// and any other value gives -1.
int sink_level_for_loglevel(int loglevel) {
    switch (loglevel) {
    case 0:
        return spdlog::level::err;
    case 1:
        return spdlog::level::warn;
    case 2:
        return spdlog::level::info;
    case 3:
        return spdlog::level::debug;
    case 4:
        return spdlog::level::trace;
    case 5:
        return spdlog::level::critical;
    default:
        return -1;
    }
}

void apply_log_level(int loglevel) {
    const int level = sink_level_for_loglevel(loglevel);
    // An unknown loglevel leaves sink 0 unchanged.
    if (level >= 0) {
        set_sink_level(0, level);
    }
}

void write_embedded_fonts() {
    fs::path dir;
    std::string regular;
    std::string bold;
    {
        std::lock_guard lock(state_mutex);
        // There is nothing to write before a record exists or while the share folder is unknown.
        if (!current_record || share_dir.empty()) {
            return;
        }
        dir = share_dir;
        regular = current_record->imgui_font;
        bold = current_record->imgui_font_bold;
    }
    // Failures returned by write_font_files are only logged as warnings.
    for (const std::string &failure : write_font_files(dir, regular, bold)) {
        logger()->warn("{}", failure);
    }
}

} // namespace zelvane
