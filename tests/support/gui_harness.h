// Real GUI frames under Xvfb for tests: a window of either program, input through the GUI's IO, screenshots.
#pragma once

#include "zelvane/common/gui/gui_shell.h"
#include "zelvane/common/gui/imgui_utils.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace zelvane::test {

// Writes the programs' five font files into `share_dir` and returns window settings (800 x 600, 16 px text) that
// load them from there.
GuiSettings program_font_settings(const std::filesystem::path &share_dir);

// Opens a window with imgui_utils::setup on the shared Xvfb display and runs frames in it. Input is set directly
// on the GUI's IO after the back-ends read the (absent) real input, so tests decide where the mouse is.
class GuiHarness {
public:
    GuiHarness(const std::string &app_type, const GuiSettings &settings);
    // Drives frames in a window that someone else opened and will tear down; through `shell` when given (so that
    // its menus are the program's own), else through a shell of the harness.
    explicit GuiHarness(GLFWwindow *window, GuiShell *shell = nullptr);
    ~GuiHarness();
    GuiHarness(const GuiHarness &) = delete;
    GuiHarness &operator=(const GuiHarness &) = delete;

    GLFWwindow *window() const { return window_; }
    GuiShell &shell() { return *shell_; }

    // One frame: `draw` runs inside the GUI frame (no host window is opened for it).
    void frame(const std::function<void()> &draw);
    // Frames through the shell's own host window, menus and configuration-error gate. The size check compares with
    // `stored` (updated when the size-change hook ran); without it, with the framebuffer size the window opened with.
    void shell_frame(const GuiShell::Hooks &hooks, FramebufferSize *stored = nullptr);

    void move_mouse(float x, float y);
    void press();
    void release();
    // Three frames: the mouse moves to (x, y), goes down, comes up.
    void click(float x, float y, const std::function<void()> &draw);

    // A frame whose finished image is read back (8-bit blue-green-red, top row first).
    cv::Mat capture(const std::function<void()> &draw);
    cv::Mat capture_shell(const GuiShell::Hooks &hooks, FramebufferSize *stored = nullptr);

    // Writes the image as PNG into screenshots/ beside the test program; returns the path.
    static std::filesystem::path save_screenshot(const cv::Mat &image, const std::string &name);

private:
    void apply_input();
    cv::Mat read_back() const;

    GLFWwindow *window_ = nullptr;
    std::unique_ptr<GuiShell> own_shell_;
    GuiShell *shell_ = nullptr;
    float mouse_x_ = -1.0f;
    float mouse_y_ = -1.0f;
    bool mouse_down_ = false;
    bool owns_window_ = true;
    FramebufferSize stored_size_;
};

// Whether the window titled `title` (a popup's name) was drawn in the last frame and not hidden.
bool window_shown(const std::string &title);

// Pixels of `image` inside `area` that differ from the colour `background` by more than `tolerance` in any channel.
int count_pixels_unlike(const cv::Mat &image, const cv::Rect &area, const cv::Vec3b &background, int tolerance = 8);

} // namespace zelvane::test
