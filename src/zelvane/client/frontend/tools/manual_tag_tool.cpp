// Drawing tag boxes, sending them as candidates, and the tool's settings file and popup.
#include "zelvane/client/frontend/tools/manual_tag_tool.h"

#include "zelvane/client/frontend/tags/candidate_tag_sender_iface.h"
#include "zelvane/client/frontend/view/drag_bounds.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/yaml_file.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace zelvane {

// Config::config_struct() throws when there is no configuration record, so the tool cannot be
// built before the record exists.
ManualTagTool::ManualTagTool() : logger_(get_logger("ManualTag")), config_(Config::config_struct()) {}

// Only the name "tag_sender" is handled and any other name is ignored. The void pointer is cast to
// CandidateTagSenderIface without a type check, so the caller must pass that type. Until it does,
// render_spec sends nothing.
void ManualTagTool::set_extra_field(const std::string &name, void *value) {
    if (name == "tag_sender") {
        tag_sender_ = static_cast<CandidateTagSenderIface *>(value);
    }
}

// Keeps the 0..1 colour for the settings file and popup, and the 0..255 form that cv::rectangle
// draws with. For example, {0, 1, 0} becomes {0, 255, 0, 0}.
void ManualTagTool::set_color(const std::array<float, 3> &color) {
    color_ = color;
    draw_color_ = {color[0] * 255.0f, color[1] * 255.0f, color[2] * 255.0f, 0.0f};
}

void ManualTagTool::set_defaults() {
    linewidth_ = 2;
    set_color({0.0f, 1.0f, 0.0f});
}

// The path is stored so that show_popup later saves to the same file the settings came from.
void ManualTagTool::reload_config(const std::string &path) {
    settings_path_ = path;
    std::lock_guard lock(mutex_);
    if (!settings_file_present(path)) {
        logger_->info("Manual tag bbox config file not found: {}", path);
        set_defaults();
        return;
    }
    try {
        // All three values are parsed before any member is assigned. A file that fails part-way,
        // such as a missing key or a non-number that makes yaml-cpp throw, therefore leaves no
        // half-applied settings, and the catch falls back to the defaults.
        const YAML::Node root = YAML::LoadFile(path);
        const int linewidth = root["linewidth"].as<int>();
        const YAML::Node color = root["color"];
        const std::array<float, 3> rgb{color["red"].as<float>(), color["green"].as<float>(), color["blue"].as<float>()};
        linewidth_ = linewidth;
        set_color(rgb);
    } catch (const std::exception &e) {
        logger_->error("Failed to load manual tag config: {}", e.what());
        set_defaults();
    }
}

void ManualTagTool::save_config(const std::string &path) {
    // The lock covers reading all four values, so the file never mixes an old colour with a new
    // line width.
    std::lock_guard lock(mutex_);
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "linewidth" << YAML::Value << linewidth_;
    out << YAML::Key << "color" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "red" << YAML::Value << color_[0];
    out << YAML::Key << "green" << YAML::Value << color_[1];
    out << YAML::Key << "blue" << YAML::Value << color_[2];
    out << YAML::EndMap << YAML::EndMap;
    write_file_atomically(path, std::string(out.c_str()) + "\n");
}

void ManualTagTool::show_popup() {
    ImGui::TextUnformatted("Tag Bounding Box Layer");
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // The picker edits a copy so that a change goes through set_color, which also refreshes
        // the 0..255 drawing colour.
        std::array<float, 3> color = color_;
        if (ImGui::ColorEdit3("Outline Color", color.data(),
                              ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_Uint8)) {
            set_color(color);
            changed = true;
        }
        // The slider writes linewidth_ in place, within 1..10.
        changed |= ImGui::SliderInt("Line Width", &linewidth_, 1, 10, "%d");
    }
    // Saving happens after the lock block ends because save_config takes mutex_ itself, and
    // std::mutex is not recursive. A failed save is only logged, and the new values stay in
    // effect.
    if (changed) {
        try {
            save_config(settings_path_);
        } catch (const std::exception &e) {
            logger_->error("Failed to save manual tag config: {}", e.what());
        }
    }
}

void ManualTagTool::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                                MouseState *mouse, cv::Mat *canvas, zelvane_plugins::PortalBounds * /*new_bounds*/) {
    if (mouse == nullptr || bounds == nullptr || time_direction == nullptr) {
        return;
    }
    const cv::Rect rect = mouse->get_drag_rect();
    if (mouse->is_released()) {
        // A click without a drag gives an empty rectangle and sends nothing.
        if (rect.area() <= 0) {
            return;
        }
        zelvane_plugins::PortalBounds tag = bounds_from_spec_rect(*mouse, *time_direction, *bounds);
        // The box is clipped to the visible time and frequency range, and the power range is taken
        // from the view, so the candidate never reaches past what was on screen.
        tag.time.min = std::max(tag.time.min, bounds->time.min);
        tag.time.max = std::min(tag.time.max, bounds->time.max);
        tag.freq.min = std::max(tag.freq.min, bounds->freq.min);
        tag.freq.max = std::min(tag.freq.max, bounds->freq.max);
        tag.power = bounds->power;
        const cv::Size size = canvas != nullptr ? canvas->size()
                                                : cv::Size(static_cast<int>(mouse->get_image_size().x),
                                                           static_cast<int>(mouse->get_image_size().y));
        // An all-zero single-channel image goes with the candidate. It is the size of the canvas,
        // or of the mouse's image area when there is no canvas.
        cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
        if (tag_sender_ != nullptr) {
            tag_sender_->send_candidate_tag(tag, *bounds, *time_direction, image, 0, 0);
        }
    } else if (mouse->is_down() && canvas != nullptr) {
        const cv::Scalar colour(draw_color_[0], draw_color_[1], draw_color_[2], draw_color_[3]);
        cv::rectangle(*canvas, rect, colour, linewidth_, cv::LINE_AA);
    }
}

} // namespace zelvane
