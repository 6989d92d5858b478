// Real GUI frames under Xvfb for tests: a window of either program, input through the GUI's IO, screenshots.
#include "support/gui_harness.h"

#include "support/xvfb_display.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/config/embedded_fonts.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace zelvane::test {

// The default regular and bold fonts are written into share_dir, and the first write failure is
// thrown. Both programs' windows are sized 800×600.
GuiSettings program_font_settings(const std::filesystem::path &share_dir) {
    std::vector<std::string> failures = write_font_files(share_dir, DEFAULT_FONT, DEFAULT_FONT_BOLD);
    if (!failures.empty()) {
        throw std::runtime_error("program_font_settings: " + failures.front());
    }
    GuiSettings settings;
    settings.share_path = share_dir;
    settings.share_dir = share_dir;
    settings.font_size = 16.0f;
    settings.client_width = 800;
    settings.client_height = 600;
    settings.server_width = 800;
    settings.server_height = 600;
    return settings;
}

// The shared Xvfb display is started before setup, so the window has a display to open on.
GuiHarness::GuiHarness(const std::string &app_type, const GuiSettings &settings) {
    shared_xvfb();
    window_ = imgui_utils::setup(app_type, settings);
    if (window_ == nullptr) {
        throw std::runtime_error("GuiHarness: no window");
    }
    own_shell_ = std::make_unique<GuiShell>(window_);
    shell_ = own_shell_.get();
    // stored_size_ is read once here. shell_frame and capture_shell fall back to it when no size
    // is passed.
    glfwGetFramebufferSize(window_, &stored_size_.width, &stored_size_.height);
    // Tests drive every frame themselves; waiting for events would only slow them down.
    shell_->set_idle_wait(0.0);
}

// This constructor wraps a window made elsewhere and never tears it down. It makes its own shell
// only when none is given.
GuiHarness::GuiHarness(GLFWwindow *window, GuiShell *shell) : window_(window), owns_window_(false) {
    if (shell == nullptr) {
        own_shell_ = std::make_unique<GuiShell>(window_);
        shell = own_shell_.get();
    }
    shell_ = shell;
    glfwGetFramebufferSize(window_, &stored_size_.width, &stored_size_.height);
    shell_->set_idle_wait(0.0);
}

GuiHarness::~GuiHarness() {
    if (owns_window_) {
        teardown_gui(window_);
    }
}

// The harness's mouse state overwrites ImGui's IO inside the shell's begin-frame hook, so the last
// move_mouse/press/release is what each frame sees.
void GuiHarness::apply_input() {
    ImGuiIO &io = ImGui::GetIO();
    io.MousePos = ImVec2(mouse_x_, mouse_y_);
    io.MouseDown[0] = mouse_down_;
}

void GuiHarness::frame(const std::function<void()> &draw) {
    shell_->begin_frame([this] { apply_input(); });
    draw();
    shell_->end_frame();
}

void GuiHarness::shell_frame(const GuiShell::Hooks &hooks, FramebufferSize *stored) {
    GuiShell::Hooks with_input = hooks;
    with_input.before_gui_frame = [this] { apply_input(); };
    shell_->run_frame(with_input, stored != nullptr ? *stored : stored_size_);
}

void GuiHarness::move_mouse(float x, float y) {
    mouse_x_ = x;
    mouse_y_ = y;
}

void GuiHarness::press() {
    mouse_down_ = true;
}

void GuiHarness::release() {
    mouse_down_ = false;
}

// ImGui sees a click when the button goes down in one frame and up in a later one. So the mouse
// moves, presses and releases across three separate frames.
void GuiHarness::click(float x, float y, const std::function<void()> &draw) {
    move_mouse(x, y);
    frame(draw);
    press();
    frame(draw);
    release();
    frame(draw);
}

// The back buffer is read before any swap. Pack alignment 1 keeps rows packed tightly to width × 4
// bytes, matching the CV_8UC4 Mat.
cv::Mat GuiHarness::read_back() const {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    cv::Mat rgba(height, width, CV_8UC4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    cv::flip(bgr, bgr, 0); // OpenGL's first row is the bottom one
    return bgr;
}

// read_back is passed as end_frame's hook, so the image is taken inside this frame's end.
cv::Mat GuiHarness::capture(const std::function<void()> &draw) {
    cv::Mat image;
    shell_->begin_frame([this] { apply_input(); });
    draw();
    shell_->end_frame([&] { image = read_back(); });
    return image;
}

// The caller's before_gui_frame and before_swap hooks are replaced: input is applied and the image
// is read just before the swap.
cv::Mat GuiHarness::capture_shell(const GuiShell::Hooks &hooks, FramebufferSize *stored) {
    cv::Mat image;
    GuiShell::Hooks with_capture = hooks;
    with_capture.before_gui_frame = [this] { apply_input(); };
    with_capture.before_swap = [&] { image = read_back(); };
    shell_->run_frame(with_capture, stored != nullptr ? *stored : stored_size_);
    return image;
}

// A second screenshot with the same name overwrites the first.
std::filesystem::path GuiHarness::save_screenshot(const cv::Mat &image, const std::string &name) {
    // Beside the test program, wherever the test was started from.
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screenshots";
    std::filesystem::create_directories(folder);
    std::filesystem::path path = folder / (name + ".png");
    cv::imwrite(path.string(), image);
    return path;
}

// This is only meaningful while an ImGui context exists. A window counts as shown when it exists,
// is active and is not hidden.
bool window_shown(const std::string &title) {
    const ImGuiWindow *window = ImGui::FindWindowByName(title.c_str());
    return window != nullptr && window->Active && !window->Hidden;
}

// The area is clipped to the image, so rectangles that reach past its edges are allowed. A pixel
// counts once if any channel differs from the background by more than `tolerance`: with tolerance
// 10, (30,45,30) on a (30,30,30) background counts.
int count_pixels_unlike(const cv::Mat &image, const cv::Rect &area, const cv::Vec3b &background, int tolerance) {
    cv::Rect clipped = area & cv::Rect(0, 0, image.cols, image.rows);
    int count = 0;
    for (int y = clipped.y; y < clipped.y + clipped.height; ++y) {
        for (int x = clipped.x; x < clipped.x + clipped.width; ++x) {
            const cv::Vec3b &pixel = image.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(pixel[c] - background[c]) > tolerance) {
                    ++count;
                    break;
                }
            }
        }
    }
    return count;
}

} // namespace zelvane::test
