// The frame of both programs' main loops: events, the full-window host window with its menus, rendering.
// Threads: GUI thread only (GLFW and ImGui), one shell per window; `framebuffer_size_changed` and `has_config_errors`
// are functions of their arguments only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct GLFWwindow;

namespace zelvane {

// The windows that the host window's menus open; each item toggles its flag.
struct ShellMenus {
    bool show_settings = false; // "Tools" > "View/Edit Configuration"
    bool show_how_to = false;   // "Help" > "How to use"
    bool show_about = false;    // "Help" > "About"
};

struct FramebufferSize {
    int width = 0;
    int height = 0;
    bool operator==(const FramebufferSize &) const = default;
};

// True when the framebuffer size has to be stored: it differs from the stored one and is not empty (a minimised
// window has an empty framebuffer, and storing that would open the next run without a window).
bool framebuffer_size_changed(FramebufferSize current, FramebufferSize stored);

// True when the configuration-error text has to replace the program's content (two characters or more).
bool has_config_errors(std::string_view error_text);

// A bordered child region inset by one line height h (with spacing): placed at the cursor plus (h, h), sized to the
// available region minus (2h, 4h). `draw` fills it. The frame of the configuration-error and agreement panes.
void inset_child(const char *id, const std::function<void()> &draw);

// One font height down, then the inset pane "##config-errors" with the Markdown of the heading "Config File Errors"
// and the error text (a list of findings) below it. The text quotes the configuration file, so none of its links is
// opened.
void show_config_error_pane(std::string_view error_text);

// Runs the frames of one window. The steps can be called one by one, or run() strings them together.
class GuiShell {
public:
    struct Hooks {
        std::function<void()> windows;                     // the optional windows, every frame
        std::function<void()> content;                     // the program's content when the configuration is fine
        std::function<std::string()> config_errors;        // the configuration-error text
        std::function<void(FramebufferSize)> size_changed; // the framebuffer differs from the last stored size
        std::function<void()> before_gui_frame;            // see begin_frame
        std::function<void()> before_swap;                 // see end_frame
    };

    explicit GuiShell(GLFWwindow *window);

    bool should_close() const;
    void request_close();

    // Waits for events (at most the idle wait, 1/30 s unless changed), polls them and starts the back-end and GUI
    // frames. SIGINT or SIGTERM (see close_signals.h) counts among the events as a request to close the window.
    // `before_gui_frame` runs between the back-ends and the GUI frame (where tests put their input).
    void begin_frame(const std::function<void()> &before_gui_frame = {});

    // The host window "Zelvane" over the main viewport's work area, with the menus "Tools" and "Help".
    void begin_host_window(ShellMenus &menus);
    void end_host_window();

    // Renders, clears and draws; `before_swap` sees the finished back buffer. Returns the framebuffer size.
    FramebufferSize end_frame(const std::function<void()> &before_swap = {});

    // One whole frame: menus, windows, the configuration-error gate or the content, and the size check against
    // `stored_size`, which is updated when the hook was told of a change.
    void run_frame(const Hooks &hooks, FramebufferSize &stored_size);

    // Frames until the window is asked to close.
    void run(const Hooks &hooks, FramebufferSize stored_size);

    ShellMenus &menus() { return menus_; }
    void set_idle_wait(double seconds) { idle_wait_ = seconds; }

private:
    GLFWwindow *window_;
    ShellMenus menus_;
    double idle_wait_ = 1.0 / 30.0;
};

} // namespace zelvane
