// The window of one program with the main loop both programs share.
// Threads: GUI thread only (GLFW and ImGui): main makes the window, runs `main_loop` and destroys it on its own thread.
#pragma once

#include "zelvane/common/gui/gui_shell.h"

#include <functional>
#include <string>

struct GLFWwindow;

namespace zelvane {

// Opens the window for "client" or "server" from the installed configuration and runs its frames: the host window
// with the menus "Tools" and "Help", the configuration-error pane while the configuration has errors, otherwise
// the program's content; a changed framebuffer size is stored in the configuration and written to the file (only
// stored while the configuration has errors, so that the user's file is not replaced).
class ProgramWindow {
public:
    // Throws std::runtime_error "Unable to setup imgui" (client) or "imgui_utils::setup() failed" (server) when no
    // window can be opened, for example without a display.
    explicit ProgramWindow(const std::string &app_type);
    ~ProgramWindow();
    ProgramWindow(const ProgramWindow &) = delete;
    ProgramWindow &operator=(const ProgramWindow &) = delete;

    // Frames until the window is asked to close.
    void main_loop();

    GLFWwindow *window() const { return window_; }
    GuiShell &shell() { return shell_; }

    // The optional windows (every frame) and the program's content (when the configuration is fine).
    void set_windows(std::function<void()> windows) { windows_ = std::move(windows); }
    void set_content(std::function<void()> content) { content_ = std::move(content); }

    // What one frame of main_loop draws and does, and the size the configuration holds for this program.
    GuiShell::Hooks hooks();
    FramebufferSize stored_size() const;

private:
    std::string app_type_;
    GLFWwindow *window_;
    GuiShell shell_;
    std::function<void()> windows_;
    std::function<void()> content_;
};

} // namespace zelvane
