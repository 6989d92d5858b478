// The record of every configuration value, in the order of the configuration file's keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelvane/common/config/http_backend_config.h"
#include "zelvane/common/config/local_backend_config.h"

namespace YAML {
class Node;
}

namespace zelvane {

struct Strings;

inline constexpr const char *DEFAULT_FONT = "Cousine-Regular.ttf";
inline constexpr const char *DEFAULT_FONT_BOLD = "Cousine-Bold.ttf";

// Members that come from the file are named after their key path with the dots written as underscores.
// The record checks and resolves nothing itself; the configuration load (Config) does that on the YAML tree
// before the record is built. Worker threads read it through Config::snapshot (see config.h).
struct ConfigStruct {
    std::int32_t language = 0;
    std::int32_t loglevel = 2;
    bool imgui_enable_viewports = false;
    bool imgui_enable_dark_mode = true;
    std::string imgui_font = DEFAULT_FONT;
    std::string imgui_font_bold = DEFAULT_FONT_BOLD;
    float imgui_font_size = 13.0f;
    std::string share_path;
    std::int32_t client_imgui_display_size_width = 1200;
    std::int32_t client_imgui_display_size_height = 800;
    std::int32_t client_portal_colormap = 21;
    std::int32_t client_portal_default_size_width = 480;
    std::int32_t client_portal_default_size_height = 400;
    std::int32_t client_portal_time_direction = 0;
    float client_portal_audible_range_min = 20.0f;
    float client_portal_audible_range_max = 10000.0f;
    std::int32_t server_imgui_display_size_width = 1200;
    std::int32_t server_imgui_display_size_height = 800;
    // Fresh for every record built and never stored; names the running instance in the Engine's messages.
    std::string instance_uuid;
    std::int32_t server_engine_memory_limit_method = 0;
    float server_engine_memory_limit = 80.0f;
    bool server_engine_iq_default = false;
    float server_engine_min_disk_space_GB = 5.0f;
    std::string server_zelvane_public_local = "prevent";
    std::int32_t server_current_local_backend = 0;
    std::vector<LocalBackendConfig> server_local_backends;
    std::vector<HttpBackendConfig> server_http_backends;
    std::shared_ptr<const Strings> strings;

    // The defaults, with share_path the default share directory (created when missing) and one local backend
    // "default". Throws std::runtime_error when no share directory can be found, and the file-system error
    // "exists" or "create_directories" when it cannot be tested or created.
    ConfigStruct();

    // The record of a document that passed the schema comparison. Throws the YAML library's error for a
    // missing key or a value that does not convert. An empty backend list stays empty.
    static std::shared_ptr<ConfigStruct> from_yaml(const YAML::Node &root);

    // Every member that comes from the file, in file order; both backend lists always written.
    YAML::Node to_yaml() const;

    std::shared_ptr<const Strings> reload_strings() const;

    // share_path/shareable_tags/<name>.png; creates the folder when missing (throws the file-system error).
    std::filesystem::path shareable_tag_path(const std::string &name) const;

private:
    struct NoDefaults {};
    explicit ConfigStruct(NoDefaults);
};

// The schema every loaded file is compared with (one YAML flow-style document).
const std::string &config_schema_text();

} // namespace zelvane
