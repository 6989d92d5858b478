// Default, loaded and looked-up colours of the tag labels.
#include "zelvane/client/frontend/overlays/tag_label_colors.h"

#include "zelvane/common/base/strings.h"
#include "zelvane/common/base/yaml_file.h"

#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace zelvane {

namespace {

// Each component is scaled by 255 without rounding and a zero fourth channel is added, so {0.5, 1,
// 0} becomes {127.5, 255, 0, 0}.
DrawingColor to_drawing(const LabelColor &color) {
    return {color[0] * 255.0f, color[1] * 255.0f, color[2] * 255.0f, 0.0f};
}

} // namespace

// Both limits are inclusive, so 0 and 1 pass, and a NaN component fails both comparisons and is
// rejected.
bool is_unit_color(const LabelColor &color) {
    return std::all_of(color.begin(), color.end(), [](float value) { return value >= 0.0f && value <= 1.0f; });
}

void TagLabelColors::clear() {
    label_.clear();
    drawing_.clear();
}

void TagLabelColors::set(int64_t id, const LabelColor &color) {
    label_[id] = color;
    drawing_[id] = to_drawing(color);
}

void TagLabelColors::set_defaults(const Strings &strings) {
    const int n = static_cast<int>(strings.tag_labels.size());
    if (n == 0) {
        return;
    }
    cv::Mat grey(1, n, CV_8UC1);
    for (int i = 0; i < n; ++i) {
        // With four labels the step is 255 / 4 = 63, which gives the grey values 0, 63, 126 and
        // 189.
        grey.at<uint8_t>(0, i) = static_cast<uint8_t>(i * (255 / n));
    }
    cv::Mat colored;
    cv::applyColorMap(grey, colored, cv::COLORMAP_RAINBOW); // blue, green, red
    int k = 0;
    for (const auto &[id, label] : strings.tag_labels) {
        // `k` walks the colour map in the order the labels are visited, so the i-th label gets the
        // i-th colour; the channels are swapped back to red, green, blue and scaled to 0..1.
        const cv::Vec3b bgr = colored.at<cv::Vec3b>(0, k++);
        set(id, {bgr[2] / 255.0f, bgr[1] / 255.0f, bgr[0] / 255.0f});
    }
}

void TagLabelColors::load(const YAML::Node &colors, const Strings &strings, spdlog::logger &logger) {
    // Read whole before anything is taken: a faulty file leaves no entry behind that a later save would write back.
    std::map<int64_t, LabelColor> loaded;
    for (const YAML::Node &entry : colors) {
        // A missing or non-numeric key throws from yaml-cpp's as() before either table is touched.
        const auto id = entry["id"].as<int64_t>();
        const LabelColor color{entry["red"].as<float>(), entry["green"].as<float>(), entry["blue"].as<float>()};
        if (!is_unit_color(color)) {
            logger.debug("Invalid color for tag id: {}", id);
            throw std::runtime_error("Invalid color");
        }
        // With a duplicate id, the colour of its last entry wins.
        loaded[id] = color;
    }
    // Entries already in the tables for ids the file does not list stay as they are.
    for (const auto &[id, color] : loaded) {
        label_[id] = color;
    }
    for (const auto &[id, label] : strings.tag_labels) {
        label_.try_emplace(id, LabelColor{0.0f, 0.0f, 0.0f});
    }
    // Ids outside the taxonomy keep the colour the file gives them, for tags that carry such an id.
    for (const auto &[id, color] : label_) {
        // Every label entry, old or new, gets its drawing colour rebuilt, so both tables end with
        // the same ids.
        drawing_[id] = to_drawing(color);
    }
}

cv::Scalar TagLabelColors::drawing_color(int64_t id) const {
    const auto found = drawing_.find(id);
    const DrawingColor &c = found == drawing_.end() ? UNKNOWN_LABEL_COLOR : found->second;
    return {c[0], c[1], c[2], c[3]};
}

LabelColor TagLabelColors::label_color(int64_t id) const {
    const auto found = label_.find(id);
    return found == label_.end() ? LabelColor{0.0f, 0.0f, 0.0f} : found->second;
}

void load_shared_tag_colors(const std::string &settings_path, const Strings &strings, spdlog::logger &logger,
                            TagLabelColors &colors, int *linewidth) {
    colors.clear();
    // The colour file sits beside the caller's settings file, so dir/layer.yaml leads to
    // dir/com.zelvane.tag_bbox.yaml.
    const std::filesystem::path path = std::filesystem::path(settings_path).parent_path() / "com.zelvane.tag_bbox.yaml";
    if (!settings_file_present(path)) {
        logger.info("Tag bbox config file not found: {}", path.string());
        colors.set_defaults(strings);
        if (linewidth != nullptr) {
            *linewidth = DEFAULT_TAG_LINEWIDTH;
        }
        return;
    }
    try {
        const YAML::Node root = load_yaml_file(path);
        colors.load(root["colors"], strings, logger);
        if (linewidth != nullptr) {
            *linewidth = root["linewidth"].as<int>();
        }
    } catch (const std::exception &e) {
        // If the colours loaded but `linewidth` is missing or not an integer, set_defaults
        // overwrites only the primary labels, and the file's colours for other ids survive.
        logger.error("Failed to load tag bbox colors: {}", e.what());
        colors.set_defaults(strings);
        if (linewidth != nullptr) {
            *linewidth = DEFAULT_TAG_LINEWIDTH;
        }
    }
}

} // namespace zelvane
