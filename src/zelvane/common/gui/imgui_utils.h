// Opening the window and bringing up the GUI of either program, and taking it down again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct GLFWwindow;
struct ImFont;

namespace zelvane {

struct ConfigStruct;

// The configuration values the window set-up reads, so that it can also run without the configuration singleton.
struct GuiSettings {
    std::filesystem::path share_path; // where the GUI layout file lives (created when missing)
    std::filesystem::path share_dir;  // where the font files are read from
    std::string font = "Cousine-Regular.ttf";
    std::string font_bold = "Cousine-Bold.ttf";
    float font_size = 13.0f;
    bool enable_dark_mode = true;
    bool enable_viewports = false;
    int client_width = 1200;
    int client_height = 800;
    int server_width = 1200;
    int server_height = 800;
    std::string explorer_title = "Zelvane Explorer";
    std::string engine_title = "Zelvane Engine";
};

// The fonts of the last set-up. Fonts are only added there; the renderer builds the atlas on the first frame.
struct GuiFonts {
    ImFont *text = nullptr;
    ImFont *h1 = nullptr;
    ImFont *h2 = nullptr;
    ImFont *h3 = nullptr;
    std::vector<std::filesystem::path> loaded_files; // every font file that was added, in the order added
};
const GuiFonts &gui_fonts();

// The names of the icon font files merged into the text font, in merge order.
inline constexpr const char *ICON_FONT_FILES[] = {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"};

namespace imgui_utils {

// Opens the window of the "client" (Explorer) or "server" (Engine) and brings the GUI up on the calling thread,
// which becomes the GUI thread. Returns nullptr when GLFW or the window cannot be brought up (logged); throws
// std::runtime_error "unknown app type: {}" for any other type and the file-system errors of the share path.
GLFWwindow *setup(const std::string &app_type, const GuiSettings &settings);

// The same with the settings of the installed configuration (Config::config_struct); fonts come from the current
// share directory (get_share_dir). Throws "Config::config_struct is null" when no configuration is installed.
GLFWwindow *setup(const std::string &app_type);

} // namespace imgui_utils

// The window set-up of both programs, from the installed configuration: imgui_utils::setup(app_type).
GLFWwindow *setup_gui(const std::string &app_type);

// The window settings of a configuration record, with `share_dir` as the folder of the fonts.
GuiSettings gui_settings_from_config(const ConfigStruct &config, const std::filesystem::path &share_dir);

// Prints "Glfw Error %d: %s\n" to standard output.
void glfw_error_callback(int error, const char *description);

// Shuts the back-ends down, destroys the GUI context and the window and terminates GLFW.
void teardown_gui(GLFWwindow *window);

} // namespace zelvane
