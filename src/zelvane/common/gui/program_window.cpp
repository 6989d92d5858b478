// The window of one program with the main loop both programs share.
#include "zelvane/common/gui/program_window.h"

#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/imgui_utils.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelvane {

namespace {

GLFWwindow *open_window(const std::string &app_type) {
    GLFWwindow *window = setup_gui(app_type);
    if (window == nullptr) {
        throw std::runtime_error(app_type == "server" ? "imgui_utils::setup() failed" : "Unable to setup imgui");
    }
    return window;
}

} // namespace

ProgramWindow::ProgramWindow(const std::string &app_type)
    : app_type_(app_type), window_(open_window(app_type)), shell_(window_) {}

ProgramWindow::~ProgramWindow() {
    teardown_gui(window_);
}

FramebufferSize ProgramWindow::stored_size() const {
    auto config = Config::snapshot();
    if (app_type_ == "server") {
        return {config->server_imgui_display_size_width, config->server_imgui_display_size_height};
    }
    return {config->client_imgui_display_size_width, config->client_imgui_display_size_height};
}

GuiShell::Hooks ProgramWindow::hooks() {
    GuiShell::Hooks hooks;
    hooks.windows = windows_;
    hooks.content = content_;
    hooks.config_errors = [] { return config_error_text(); };
    hooks.size_changed = [this](FramebufferSize size) {
        Config::update([&](ConfigStruct &config) {
            if (app_type_ == "server") {
                config.server_imgui_display_size_width = size.width;
                config.server_imgui_display_size_height = size.height;
            } else {
                config.client_imgui_display_size_width = size.width;
                config.client_imgui_display_size_height = size.height;
            }
        });
        // With errors the record in use is not what the file says (defaults in the place of what could not be
        // read), so writing it would throw away the user's file; the size is kept for this run only.
        if (has_config_errors(config_error_text())) {
            spdlog::debug("configuration has errors; new window size {} x {} not written", size.width, size.height);
            return;
        }
        Config::write_instance();
    };
    return hooks;
}

void ProgramWindow::main_loop() {
    shell_.run(hooks(), stored_size());
}

} // namespace zelvane
