// The Engine's application object: its window and main loop, the agreement gate, the choice between local-only work
// and the anonymous cloud login, the settings window, and the main table of the catalogue and job panels.
#pragma once

#include "zelvane/common/cloud/cloud_settings.h"
#include "zelvane/common/gui/directory_picker.h"
#include "zelvane/common/gui/gui_shell.h"
#include "zelvane/common/gui/info_windows.h"
#include "zelvane/server/app/engine_settings.h"
#include "zelvane/server/app/job_panels.h"
#include "zelvane/server/engine/job/engine.h"

#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

struct GLFWwindow;

namespace spdlog {
class logger;
}

namespace zelvane {

class AwsLogin;
class Eula;
class ProgramWindow;
class ZelCentral;
struct ConfigStruct;

struct ServerOptions {
    CloudSettings cloud;  // where the anonymous login goes
    EngineOptions engine; // the job controller's options; without a fetcher, raw files come from the archive
};

// Everything here runs on the GUI thread (the thread that made the Server). A Config must be installed.
class Server {
public:
    // Opens the window ("imgui_utils::setup() failed" without one), builds the how-to sections and runs the start-up
    // check of the settings, which may create data folders (and throws their file-system errors).
    explicit Server(ServerOptions options = ServerOptions());
    // Takes the window down first, then the catalogue controller with its job.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Frames until the window is asked to close.
    void custom_main_loop();
    // What one frame draws, for the loop and for tests that drive frames themselves.
    GuiShell::Hooks hooks();
    GLFWwindow *window() const;
    GuiShell &shell();

    void build_usage_sections();
    void validate_config();

    // Content of one frame.
    void show_content();
    void show_main_window();
    void show_login_choice();
    void show_login_popup();
    void show_windows();
    void show_config_editor();

    const YAML::Node &usage_sections() const { return usage_sections_; }
    const std::string &validation_errors() const { return validation_errors_; }
    const std::shared_ptr<ZelCentral> &central() const { return central_; }
    const std::shared_ptr<AwsLogin> &login() const { return login_; }
    // An exception left a frame: the "Unexpected Error" popup is shown with its text until the user dismisses it.
    bool unexpected_error() const { return unexpected_error_; }
    const std::string &unexpected_error_text() const { return unexpected_error_text_; }
    JobPanels &panels() { return panels_; }

private:
    void make_central(std::shared_ptr<class AnonAwsAuthenticator> login);
    void guarded(const std::function<void()> &draw);
    void show_unexpected_error();
    bool show_memory_limit();
    bool show_local_backends_table();
    bool show_add_local_backend();
    bool show_delete_data_directory();

    std::shared_ptr<spdlog::logger> logger;
    ServerOptions options;
    std::unique_ptr<ProgramWindow> program_window;
    std::shared_ptr<ConfigStruct> config;
    std::shared_ptr<Eula> eula;
    AboutWindow about_window;
    YAML::Node usage_sections_;
    std::string validation_errors_;
    std::shared_ptr<ZelCentral> central_;
    std::shared_ptr<AwsLogin> login_;
    DirectoryPicker dir_picker;
    JobPanels panels_;
    bool unexpected_error_ = false;
    std::string unexpected_error_text_;
    bool query_popup_open = false;
};

} // namespace zelvane
