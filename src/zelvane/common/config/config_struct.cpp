// The record of every configuration value, in the order of the configuration file's keys.
#include "zelvane/common/config/config_struct.h"

#include <spdlog/spdlog.h>
#include <uuid/uuid.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>

#include "zelvane/common/base/share_dir.h"
#include "zelvane/common/base/strings.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Draws a new identifier with libuuid and returns its lowercase text form. Each ConfigStruct built
// calls it once, so every record, copies from from_yaml included, gets its own instance_uuid.
std::string new_uuid_text() {
    uuid_t id;
    uuid_generate(id);
    // 37 bytes hold the 36-character text form of a UUID plus the terminating NUL that
    // uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text);
}

// Some maps end with a comma before the closing brace and some do not; the parser accepts both.
const char *const SCHEMA_TEXT =
    "{language: int,loglevel: int,"
    "imgui: {enable_viewports: bool,enable_dark_mode: bool,font: string,font_bold: string,font_size: float,},"
    "share_path: string,"
    "client: {imgui: {display_size: {width: int,height: int,},},"
    "portal: {colormap: int,default_size: {width: int,height: int,},time_direction: int,"
    "audible_range: {min: float,max: float,},}},"
    "server: {imgui: {display_size: {width: int,height: int,},},"
    "engine: {memory_limit_method: int,memory_limit: float,iq_default: bool,min_disk_space_GB: float,},"
    "zelvane_public: {local: string},"
    "current_local_backend: int,"
    "local_backends: [{authentication: {method: none},name: string,data_directory: string,enable: bool_true,"
    "check_data_hash: bool_true,},],"
    "http_backends: [{enable: bool,port: int,host: string,ssl: {enable: bool,cacert: string,cert: string,"
    "key: string,},check_data_hash: bool_true,timeout_ms: long_30000,},]}}";

} // namespace

// The function-local static is built from SCHEMA_TEXT on the first call only, and that first build
// is thread-safe under C++11. Callers get a reference that stays valid for the rest of the
// program.
const std::string &config_schema_text() {
    static const std::string text(SCHEMA_TEXT);
    return text;
}

// The member initialisers in the header still apply here. This constructor adds only instance_uuid
// and strings, and leaves share_path empty and both backend lists empty. from_yaml relies on this
// so that its lists hold exactly the file's entries.
ConfigStruct::ConfigStruct(NoDefaults) : instance_uuid(new_uuid_text()), strings(make_strings()) {}

// Delegating first means instance_uuid and strings are set before any share-directory work. If the
// check below throws, no half-built record escapes.
ConfigStruct::ConfigStruct() : ConfigStruct(NoDefaults{}) {
    const fs::path share_dir = default_share_dir();
    if (share_dir.empty()) {
        // Creating "" would fail obscurely or, worse, scatter files into the working directory.
        throw std::runtime_error("No share directory: set ZELVANE_SHARE, APPDATA, XDG_DATA_HOME or HOME");
    }
    // Both the exists test and create_directories can throw std::filesystem::filesystem_error,
    // which leaves the constructor uncaught.
    if (!fs::exists(share_dir)) {
        fs::create_directories(share_dir);
    }
    share_path = share_dir.string();
    // A fresh default record always starts with exactly one local backend. Records loaded by
    // from_yaml never get this entry.
    server_local_backends.push_back(default_local_backend_config());
}

std::shared_ptr<ConfigStruct> ConfigStruct::from_yaml(const YAML::Node &root) {
    spdlog::trace("Loading ConfigStruct from YAML");
    // Plain new with a shared_ptr is needed because the NoDefaults constructor is private, and
    // std::make_shared could not reach it.
    auto record = std::shared_ptr<ConfigStruct>(new ConfigStruct(NoDefaults{}));
    ConfigStruct &c = *record;
    // Each as<> throws the YAML library's conversion error for a missing key or a wrong type. That
    // is why this should only run on a tree that compare_schema has already checked and filled.
    c.language = root["language"].as<std::int32_t>();
    c.loglevel = root["loglevel"].as<std::int32_t>();
    // The subtree handles are const copies, and const lookups never insert keys. An absent section
    // is therefore reported by the as<> calls below rather than being silently created.
    const YAML::Node imgui = root["imgui"];
    c.imgui_enable_viewports = imgui["enable_viewports"].as<bool>();
    c.imgui_enable_dark_mode = imgui["enable_dark_mode"].as<bool>();
    c.imgui_font = imgui["font"].as<std::string>();
    c.imgui_font_bold = imgui["font_bold"].as<std::string>();
    c.imgui_font_size = imgui["font_size"].as<float>();
    c.share_path = root["share_path"].as<std::string>();
    const YAML::Node client = root["client"];
    c.client_imgui_display_size_width = client["imgui"]["display_size"]["width"].as<std::int32_t>();
    c.client_imgui_display_size_height = client["imgui"]["display_size"]["height"].as<std::int32_t>();
    const YAML::Node portal = client["portal"];
    c.client_portal_colormap = portal["colormap"].as<std::int32_t>();
    c.client_portal_default_size_width = portal["default_size"]["width"].as<std::int32_t>();
    c.client_portal_default_size_height = portal["default_size"]["height"].as<std::int32_t>();
    c.client_portal_time_direction = portal["time_direction"].as<std::int32_t>();
    c.client_portal_audible_range_min = portal["audible_range"]["min"].as<float>();
    c.client_portal_audible_range_max = portal["audible_range"]["max"].as<float>();
    const YAML::Node server = root["server"];
    c.server_imgui_display_size_width = server["imgui"]["display_size"]["width"].as<std::int32_t>();
    c.server_imgui_display_size_height = server["imgui"]["display_size"]["height"].as<std::int32_t>();
    const YAML::Node engine = server["engine"];
    c.server_engine_memory_limit_method = engine["memory_limit_method"].as<std::int32_t>();
    c.server_engine_memory_limit = engine["memory_limit"].as<float>();
    c.server_engine_iq_default = engine["iq_default"].as<bool>();
    c.server_engine_min_disk_space_GB = engine["min_disk_space_GB"].as<float>();
    c.server_zelvane_public_local = server["zelvane_public"]["local"].as<std::string>();
    c.server_current_local_backend = server["current_local_backend"].as<std::int32_t>();
    spdlog::trace("Add LocalBackendConfigs");
    // Entries are appended in document order, so the file's list position becomes the vector
    // index. server_current_local_backend is read above as a plain number and is not checked here
    // against this list's size.
    for (const YAML::Node &element : server["local_backends"]) {
        c.server_local_backends.push_back(LocalBackendConfig::from_yaml(element));
    }
    spdlog::trace("Add HttpBackendConfigs");
    for (const YAML::Node &element : server["http_backends"]) {
        c.server_http_backends.push_back(HttpBackendConfig::from_yaml(element));
    }
    return record;
}

YAML::Node ConfigStruct::to_yaml() const {
    // Non-const operator[] creates each missing intermediate map on first use, so nested keys need
    // no explicit setup. instance_uuid and strings are never written.
    YAML::Node root(YAML::NodeType::Map);
    root["language"] = language;
    root["loglevel"] = loglevel;
    root["imgui"]["enable_viewports"] = imgui_enable_viewports;
    root["imgui"]["enable_dark_mode"] = imgui_enable_dark_mode;
    root["imgui"]["font"] = imgui_font;
    root["imgui"]["font_bold"] = imgui_font_bold;
    root["imgui"]["font_size"] = imgui_font_size;
    root["share_path"] = share_path;
    root["client"]["imgui"]["display_size"]["width"] = client_imgui_display_size_width;
    root["client"]["imgui"]["display_size"]["height"] = client_imgui_display_size_height;
    root["client"]["portal"]["colormap"] = client_portal_colormap;
    root["client"]["portal"]["default_size"]["width"] = client_portal_default_size_width;
    root["client"]["portal"]["default_size"]["height"] = client_portal_default_size_height;
    root["client"]["portal"]["time_direction"] = client_portal_time_direction;
    root["client"]["portal"]["audible_range"]["min"] = client_portal_audible_range_min;
    root["client"]["portal"]["audible_range"]["max"] = client_portal_audible_range_max;
    root["server"]["imgui"]["display_size"]["width"] = server_imgui_display_size_width;
    root["server"]["imgui"]["display_size"]["height"] = server_imgui_display_size_height;
    root["server"]["engine"]["memory_limit_method"] = server_engine_memory_limit_method;
    root["server"]["engine"]["memory_limit"] = server_engine_memory_limit;
    root["server"]["engine"]["iq_default"] = server_engine_iq_default;
    root["server"]["engine"]["min_disk_space_GB"] = server_engine_min_disk_space_GB;
    root["server"]["zelvane_public"]["local"] = server_zelvane_public_local;
    root["server"]["current_local_backend"] = server_current_local_backend;
    // The explicit Sequence type makes an empty backend vector come out as an empty list rather
    // than a null value, so the key is always present when the file is loaded again.
    YAML::Node local(YAML::NodeType::Sequence);
    for (const LocalBackendConfig &entry : server_local_backends) {
        local.push_back(entry.to_yaml());
    }
    root["server"]["local_backends"] = local;
    YAML::Node http(YAML::NodeType::Sequence);
    for (const HttpBackendConfig &entry : server_http_backends) {
        http.push_back(entry.to_yaml());
    }
    root["server"]["http_backends"] = http;
    return root;
}

// This builds a new Strings object and hands it back. The record's own strings member stays as it
// was, which is why the method can be const.
std::shared_ptr<const Strings> ConfigStruct::reload_strings() const {
    return make_strings();
}

// The folder is tested, and created if missing, on every call, and either step can throw. The name
// is used as given with ".png" appended, so "alpha" becomes share_path/shareable_tags/alpha.png.
fs::path ConfigStruct::shareable_tag_path(const std::string &name) const {
    const fs::path folder = fs::path(share_path) / "shareable_tags";
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
    }
    return folder / (name + ".png");
}

} // namespace zelvane
