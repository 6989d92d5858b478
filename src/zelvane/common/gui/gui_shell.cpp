// The frame of both programs' main loops: events, the full-window host window with its menus, rendering.
#include "zelvane/common/gui/gui_shell.h"

#include "zelvane/common/gui/close_signals.h"
#include "zelvane/common/gui/markdown_renderer.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <imgui.h>
#include <string>

namespace zelvane {

// Example: stored {1280, 720} with current {0, 0} (minimised) gives false; with current {1600,
// 900} it gives true.
bool framebuffer_size_changed(FramebufferSize current, FramebufferSize stored) {
    return current.width > 0 && current.height > 0 && !(current == stored);
}

// Text shorter than two characters, such as a lone newline, counts as no errors.
bool has_config_errors(std::string_view error_text) {
    return error_text.size() >= 2;
}

// h is one text line with spacing. For example, h 17 with 800x600 available gives a 766x532 child
// placed at the cursor plus (17, 17).
void inset_child(const char *id, const std::function<void()> &draw) {
    float h = ImGui::GetTextLineHeightWithSpacing();
    ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(cursor.x + h, cursor.y + h));
    ImVec2 available = ImGui::GetContentRegionAvail();
    if (ImGui::BeginChild(id, ImVec2(available.x - 2.0f * h, available.y - 4.0f * h), true)) {
        draw();
    }
    // EndChild runs whether or not BeginChild returned true, as the child pairing requires.
    ImGui::EndChild();
}

void show_config_error_pane(std::string_view error_text) {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
    // The error text is a Markdown list of findings. It quotes the configuration file, so its links stay text: a
    // click on one opens nothing.
    MarkdownConfig no_links = markdown_config();
    no_links.link_callback = nullptr;
    // The heading comes first, so the list of findings renders under it.
    const std::string markdown = "# Config File Errors\n" + std::string(error_text);
    inset_child("##config-errors", [&] { render_markdown(markdown, no_links); });
}

GuiShell::GuiShell(GLFWwindow *window) : window_(window) {}

bool GuiShell::should_close() const {
    return glfwWindowShouldClose(window_) != 0;
}

void GuiShell::request_close() {
    glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

void GuiShell::begin_frame(const std::function<void()> &before_gui_frame) {
    // Sleep until input arrives, but redraw at least every idle wait (spinners, progress).
    if (idle_wait_ > 0.0) {
        glfwWaitEventsTimeout(idle_wait_);
    }
    // After the timed wait, the poll handles whatever else is queued. With no wait, it is the only
    // event step.
    glfwPollEvents();
    // The flag stays set once a signal arrives, so every later frame asks for the close again.
    if (close_signal_received()) {
        // Ctrl+C or `kill`: handled as the window's close button, among this frame's events.
        glfwSetWindowShouldClose(window_, GLFW_TRUE);
    }
    // The back-end frames come before ImGui::NewFrame, which reads the input and display size they
    // supply.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // Runs after the back-ends, so input put in here is what the GUI frame sees.
    if (before_gui_frame) {
        before_gui_frame();
    }
    ImGui::NewFrame();
}

void GuiShell::begin_host_window(ShellMenus &menus) {
    const ImGuiViewport *viewport = ImGui::GetMainViewport();
    // Position and size are set every frame, so the host window follows resizes and keeps covering
    // the work area.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    // NoBringToFrontOnFocus keeps a click on the host window from raising it over the windows
    // drawn on top of it.
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoBringToFrontOnFocus;
    // Begin's result is not checked, and end_host_window must close it in every frame.
    ImGui::Begin("Zelvane", nullptr, flags);
    if (ImGui::BeginMenuBar()) {
        if (ImGui::BeginMenu("Tools")) {
            if (ImGui::MenuItem("View/Edit Configuration")) {
                menus.show_settings = !menus.show_settings;
            }
            ImGui::EndMenu();
        }
        if (ImGui::BeginMenu("Help")) {
            if (ImGui::MenuItem("How to use")) {
                menus.show_how_to = !menus.show_how_to;
            }
            if (ImGui::MenuItem("About")) {
                menus.show_about = !menus.show_about;
            }
            ImGui::EndMenu();
        }
        ImGui::EndMenuBar();
    }
}

void GuiShell::end_host_window() {
    ImGui::End();
}

FramebufferSize GuiShell::end_frame(const std::function<void()> &before_swap) {
    // Rendering finishes the GUI frame, and its draw data is drawn over the freshly cleared
    // buffer.
    ImGui::Render();
    FramebufferSize size;
    // The size is read after this frame's events, so it already reflects a resize.
    glfwGetFramebufferSize(window_, &size.width, &size.height);
    glViewport(0, 0, size.width, size.height);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The hook runs after the GUI is drawn and before the swap, so it sees the frame's finished
    // image.
    if (before_swap) {
        before_swap();
    }
    glfwSwapBuffers(window_);
    return size;
}

// The optional windows are drawn in every frame; only the content is replaced by the error pane.
void GuiShell::run_frame(const Hooks &hooks, FramebufferSize &stored_size) {
    begin_frame(hooks.before_gui_frame);
    begin_host_window(menus_);
    if (hooks.windows) {
        hooks.windows();
    }
    // A missing hook counts as no configuration errors.
    const std::string errors = hooks.config_errors ? hooks.config_errors() : std::string();
    if (has_config_errors(errors)) {
        show_config_error_pane(errors);
    } else if (hooks.content) {
        hooks.content();
    }
    end_host_window();
    FramebufferSize size = end_frame(hooks.before_swap);
    // stored_size changes only when a size_changed hook exists. Without one, every non-empty size
    // that differs keeps counting as a change.
    if (framebuffer_size_changed(size, stored_size) && hooks.size_changed) {
        hooks.size_changed(size);
        stored_size = size;
    }
}

// stored_size is taken by value, so run keeps its own copy that run_frame updates.
void GuiShell::run(const Hooks &hooks, FramebufferSize stored_size) {
    while (!should_close()) {
        run_frame(hooks, stored_size);
    }
}

} // namespace zelvane
