// Opening the window and bringing up the GUI of either program, and taking it down again.
#include "zelvane/common/gui/imgui_utils.h"

#include "zelvane/common/base/strings.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/gui_thread.h"
#include "zelvane/common/gui/markdown_renderer.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zelvane {

namespace fs = std::filesystem;

namespace {

GuiFonts fonts;

enum class FontFile { MISSING, UNUSABLE, USABLE };

// A file is used only when it is a regular file; a status that cannot be read for another reason than "not found"
// throws the file-system error "status". The font builder asserts (ends the program) on a file it cannot read or
// parse, and the configuration may name any file of the share directory, so FreeType has to accept it first.
FontFile font_file(const fs::path &path) {
    if (!fs::is_regular_file(fs::status(path))) {
        return FontFile::MISSING;
    }
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return FontFile::UNUSABLE;
    }
    FT_Face face = nullptr;
    // The builder also needs a Unicode character map.
    bool usable =
        FT_New_Face(library, path.c_str(), 0, &face) == 0 && FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;
    if (face != nullptr) {
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return usable ? FontFile::USABLE : FontFile::UNUSABLE;
}

// Latin, Latin Extended-A and general punctuation: what the help and agreement texts use.
const ImWchar TEXT_GLYPHS[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2100, 0x214F, 0};
const ImWchar ICON_GLYPHS[] = {0xE005, 0xF8FF, 0};

void load_fonts(const GuiSettings &settings) {
    ImGuiIO &io = ImGui::GetIO();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    fonts = GuiFonts{};
    const float size = settings.font_size;

    fs::path text_path = settings.share_dir / settings.font;
    FontFile text_file = font_file(text_path);
    if (text_file == FontFile::USABLE) {
        fonts.text = io.Fonts->AddFontFromFileTTF(text_path.c_str(), size, nullptr, TEXT_GLYPHS);
        fonts.loaded_files.push_back(text_path);
    } else if (text_file == FontFile::MISSING) {
        spdlog::warn("font file not found: {}", text_path.string());
    } else {
        spdlog::warn("font file is not a usable font: {}", text_path.string());
    }
    if (fonts.text == nullptr) {
        // The icons are merged into the first font, so there must be one.
        fonts.text = io.Fonts->AddFontDefault();
    }

    for (const char *name : ICON_FONT_FILES) {
        fs::path icon_path = settings.share_dir / name;
        FontFile icon_file = font_file(icon_path);
        if (icon_file != FontFile::USABLE) {
            if (icon_file == FontFile::MISSING) {
                spdlog::warn("icon file not found: {}", icon_path.string());
            } else {
                spdlog::warn("icon file is not a usable font: {}", icon_path.string());
            }
            continue;
        }
        ImFontConfig icons;
        icons.MergeMode = true;
        icons.GlyphMinAdvanceX = size * 1.1f;
        icons.GlyphOffset = ImVec2(0.0f, 2.0f);
        icons.PixelSnapH = true;
        io.Fonts->AddFontFromFileTTF(icon_path.c_str(), size * 1.1f, &icons, ICON_GLYPHS);
        fonts.loaded_files.push_back(icon_path);
    }

    fs::path bold_path = settings.share_dir / settings.font_bold;
    FontFile bold_file = font_file(bold_path);
    if (bold_file == FontFile::USABLE) {
        fonts.h1 = io.Fonts->AddFontFromFileTTF(bold_path.c_str(), size * 1.3f, nullptr, TEXT_GLYPHS);
        fonts.h2 = io.Fonts->AddFontFromFileTTF(bold_path.c_str(), size * 1.2f, nullptr, TEXT_GLYPHS);
        fonts.h3 = io.Fonts->AddFontFromFileTTF(bold_path.c_str(), size * 1.1f, nullptr, TEXT_GLYPHS);
        fonts.loaded_files.push_back(bold_path);
    } else {
        if (bold_file == FontFile::MISSING) {
            spdlog::warn("bold font path not found: {}", bold_path.string());
        } else {
            spdlog::warn("bold font is not a usable font: {}", bold_path.string());
        }
    }
    if (fonts.h1 == nullptr || fonts.h2 == nullptr || fonts.h3 == nullptr) {
        fonts.h1 = io.Fonts->AddFontDefault();
        fonts.h2 = io.Fonts->AddFontDefault();
        fonts.h3 = io.Fonts->AddFontDefault();
    }
}

void fill_markdown_settings() {
    MarkdownConfig &config = markdown_config();
    config.link_callback = markdown_link_callback;
    config.link_icon = "\xEF\x83\x81"; // U+F0C1, the chain link of the icon font
    config.headings = {MarkdownHeadingFormat{fonts.h1, true}, MarkdownHeadingFormat{fonts.h2, true},
                       MarkdownHeadingFormat{fonts.h3, true}};
    config.user_data = nullptr;
}

// The program's icon: a spectrogram-like tile of bright tracks on a dark rounded square (blue-green-red-alpha).
cv::Mat make_window_icon() {
    constexpr int side = 64;
    cv::Mat icon(side, side, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    cv::rectangle(icon, cv::Rect(4, 4, side - 8, side - 8), cv::Scalar(70, 35, 20, 255), cv::FILLED, cv::LINE_AA);
    for (int row = 0; row < 5; ++row) {
        int y = 12 + row * 9;
        int start = 10 + (row * 7) % 17;
        cv::line(icon, cv::Point(start, y), cv::Point(start + 22, y), cv::Scalar(255, 200, 60, 255), 4, cv::LINE_AA);
    }
    cv::line(icon, cv::Point(16, 54), cv::Point(48, 10), cv::Scalar(60, 220, 255, 255), 3, cv::LINE_AA);
    return icon;
}

void set_window_icon(GLFWwindow *window) {
    cv::Mat rgba;
    cv::cvtColor(make_window_icon(), rgba, cv::COLOR_BGRA2RGBA);
    GLFWimage image{rgba.cols, rgba.rows, rgba.data};
    glfwSetWindowIcon(window, 1, &image);
}

// The configuration file's values are only type-checked; a size the GUI library or the X server cannot take would end
// the program at every start, so such values fall back to the defaults.
GuiSettings usable_settings(GuiSettings settings) {
    const GuiSettings defaults;
    if (!std::isfinite(settings.font_size) || settings.font_size < 6.0f || settings.font_size > 96.0f) {
        spdlog::warn("font size {} is out of range (6 to 96), using {}", settings.font_size, defaults.font_size);
        settings.font_size = defaults.font_size;
    }
    auto check_size = [](int &width, int &height, int default_width, int default_height) {
        constexpr int largest = 16384;
        if (width < 1 || height < 1 || width > largest || height > largest) {
            spdlog::warn("window size {} x {} is out of range, using {} x {}", width, height, default_width,
                         default_height);
            width = default_width;
            height = default_height;
        }
    };
    check_size(settings.client_width, settings.client_height, defaults.client_width, defaults.client_height);
    check_size(settings.server_width, settings.server_height, defaults.server_width, defaults.server_height);
    return settings;
}

// Everything of the set-up that follows the GUI context: layout file, flags, style, back-ends, fonts, icon.
void bring_up_gui(GLFWwindow *window, const GuiSettings &settings, const std::string &layout_name, bool &back_ends_up) {
    if (!fs::exists(settings.share_path)) {
        fs::create_directories(settings.share_path);
    }
    // The GUI library keeps a pointer to these characters for as long as its context lives.
    static std::string layout_path;
    layout_path = (settings.share_path / layout_name).string();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = layout_path.c_str();

    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    if (settings.enable_viewports) {
        spdlog::warn("GUI windows cannot leave the main window in this build; enable_viewports is ignored");
    }
    io.ConfigWindowsMoveFromTitleBarOnly = true;
    if (settings.enable_dark_mode) {
        ImGui::StyleColorsDark();
    } else {
        ImGui::StyleColorsLight();
    }

    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // GLSL 1.50 is the version every 3.2+ core context must accept; 1.30 is only optional there.
    ImGui_ImplOpenGL3_Init("#version 150");
    back_ends_up = true;

    load_fonts(settings);
    fill_markdown_settings();
    set_window_icon(window);
}

} // namespace

const GuiFonts &gui_fonts() {
    return fonts;
}

void glfw_error_callback(int error, const char *description) {
    std::printf("Glfw Error %d: %s\n", error, description);
    std::fflush(stdout);
}

GLFWwindow *imgui_utils::setup(const std::string &app_type, const GuiSettings &requested) {
    record_gui_thread();
    glfwSetErrorCallback(glfw_error_callback);
    if (glfwInit() == GLFW_FALSE) {
        spdlog::error("Failed to initialize glfw");
        return nullptr;
    }
    // A 3.3 core context: what Mesa (and every current driver) offers as "OpenGL 3".
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);

    const GuiSettings settings = usable_settings(requested);
    int width = 0;
    int height = 0;
    std::string title;
    std::string layout_name;
    if (app_type == "client") {
        width = settings.client_width;
        height = settings.client_height;
        title = settings.explorer_title;
        layout_name = "explorer_imgui_cfg.ini";
    } else if (app_type == "server") {
        width = settings.server_width;
        height = settings.server_height;
        title = settings.engine_title;
        layout_name = "engine_imgui_cfg.ini";
    } else {
        throw std::runtime_error("unknown app type: " + app_type);
    }

    GLFWwindow *window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        spdlog::error("Failed to create window");
        return nullptr;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    bool back_ends_up = false;
    try {
        bring_up_gui(window, settings, layout_name, back_ends_up);
    } catch (...) {
        // A share path or font folder that cannot be read: leave no half-built GUI or window behind.
        if (back_ends_up) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        fonts = GuiFonts{};
        markdown_config().headings = {};
        throw;
    }
    return window;
}

GLFWwindow *imgui_utils::setup(const std::string &app_type) {
    // The GUI thread is this one even when no configuration is installed and the call fails.
    record_gui_thread();
    return setup(app_type, gui_settings_from_config(*Config::config_struct(), get_share_dir()));
}

GLFWwindow *setup_gui(const std::string &app_type) {
    return imgui_utils::setup(app_type);
}

GuiSettings gui_settings_from_config(const ConfigStruct &config, const std::filesystem::path &share_dir) {
    GuiSettings settings;
    settings.share_path = config.share_path;
    settings.share_dir = share_dir;
    settings.font = config.imgui_font;
    settings.font_bold = config.imgui_font_bold;
    settings.font_size = config.imgui_font_size;
    settings.enable_dark_mode = config.imgui_enable_dark_mode;
    settings.enable_viewports = config.imgui_enable_viewports;
    settings.client_width = config.client_imgui_display_size_width;
    settings.client_height = config.client_imgui_display_size_height;
    settings.server_width = config.server_imgui_display_size_width;
    settings.server_height = config.server_imgui_display_size_height;
    if (config.strings) {
        settings.explorer_title = config.strings->explorer_title;
        settings.engine_title = config.strings->engine_title;
    }
    return settings;
}

void teardown_gui(GLFWwindow *window) {
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    if (window != nullptr) {
        glfwDestroyWindow(window);
    }
    glfwTerminate();
    // The fonts went with the context; panes drawn by a later set-up must not reach them.
    fonts = GuiFonts{};
    markdown_config().headings = {};
}

} // namespace zelvane
