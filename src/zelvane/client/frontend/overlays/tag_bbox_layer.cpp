// Drawing the boxes of saved tags, the "Tag Information" popup, and the layer's colour file and popup.
#include "zelvane/client/frontend/overlays/tag_bbox_layer.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/frontend/overlays/tag_box_drawing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/base/text_formats.h"
#include "zelvane/common/base/yaml_file.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

namespace zelvane {

namespace {

// The same id must be used for OpenPopup and BeginPopup to refer to one popup.
const char *const INFORMATION_POPUP = "Tag Information";

// A label's name, or a text naming the id when the taxonomy does not know it.
std::string primary_name(const Strings &strings, int64_t id) {
    const PrimaryTagLabel *label = strings.primary_label(id);
    return label != nullptr ? label->name : fmt::format("Unknown ({})", id);
}

// The secondary label is looked up under its primary one, e.g. an unknown secondary id 7 gives
// "Unknown (7)".
std::string secondary_name(const Strings &strings, int64_t primary_id, int64_t secondary_id) {
    const TagLabel *label = strings.secondary_label(primary_id, secondary_id);
    return label != nullptr ? label->name : fmt::format("Unknown ({})", secondary_id);
}

} // namespace

TagBboxLayer::TagBboxLayer() : logger_(get_logger("TagBbox")), config_(Config::config_struct()) {}

TagBboxLayer::~TagBboxLayer() = default;

// Both values are copied from the pointed-to objects, so they need to live only during the call.
// tags_ is rebound only in on_extra_fields_set.
void TagBboxLayer::set_extra_field(const std::string &name, void *value) {
    if (value == nullptr) {
        return;
    }
    if (name == "collect_id") {
        collect_id_ = *static_cast<const std::string *>(value);
    } else if (name == "backend") {
        backend_ = *static_cast<const std::shared_ptr<BaseBackendClient> *>(value);
    }
}

// binding_mutex_ guards only tags_, which render_spec reads on the drawing thread; tags_ is empty
// without a backend.
void TagBboxLayer::on_extra_fields_set() {
    std::lock_guard lock(binding_mutex_);
    tags_ = backend_ ? backend_->get_tags(collect_id_) : nullptr;
}

int TagBboxLayer::linewidth() {
    std::lock_guard lock(colors_mutex_);
    return linewidth_;
}

TagLabelColors TagBboxLayer::colors() {
    std::lock_guard lock(colors_mutex_);
    return colors_;
}

void TagBboxLayer::reload_config(const std::string &path) {
    settings_path_ = path;
    const Strings &strings = *config_->strings;
    std::lock_guard lock(colors_mutex_);
    // Cleared first, so labels missing from the file do not keep colours from an earlier load.
    colors_.clear();
    if (!settings_file_present(path)) {
        logger_->info("Tag bbox colors file not found: {}", path);
        colors_.set_defaults(strings);
        return;
    }
    try {
        const YAML::Node root = load_yaml_file(path);
        // The width is assigned before the colour list is parsed, so a faulty list keeps the new
        // width with default colours. A missing file leaves the width as it was.
        linewidth_ = root["linewidth"].as<int>();
        colors_.load(root["colors"], strings, *logger_);
    } catch (const std::exception &e) {
        logger_->error("Failed to load tag bbox colors: {}", e.what());
        colors_.set_defaults(strings);
    }
}

void TagBboxLayer::save_config(const std::string &path) {
    std::lock_guard lock(colors_mutex_);
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "linewidth" << YAML::Value << linewidth_;
    out << YAML::Key << "colors" << YAML::Value << YAML::BeginSeq;
    // One map per label colour, with the id written last, in the order label_colors() yields them.
    for (const auto &[id, color] : colors_.label_colors()) {
        out << YAML::BeginMap;
        out << YAML::Key << "red" << YAML::Value << color[0];
        out << YAML::Key << "green" << YAML::Value << color[1];
        out << YAML::Key << "blue" << YAML::Value << color[2];
        out << YAML::Key << "id" << YAML::Value << id;
        out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
    write_file_atomically(path, std::string(out.c_str()) + "\n");
}

void TagBboxLayer::show_popup() {
    ImGui::TextUnformatted("Tag Bounding Box Layer");
    bool changed = false;
    {
        std::lock_guard lock(colors_mutex_);
        for (const auto &[id, label] : config_->strings->tag_labels) {
            LabelColor color = colors_.label_color(id);
            // Ids scope the widgets, so labels with the same name still get separate colour
            // editors.
            ImGui::PushID(static_cast<int>(id));
            if (ImGui::ColorEdit3(label.name.c_str(), color.data(),
                                  ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_Uint8)) {
                colors_.set(id, color);
                changed = true;
            }
            ImGui::PopID();
        }
        changed |= ImGui::SliderInt("Line Width", &linewidth_, 1, 10, "%d");
    }
    if (changed) {
        try {
            save_config(settings_path_);
        } catch (const std::exception &e) {
            logger_->error("Failed to save tag bbox colors: {}", e.what());
        }
    }
}

void TagBboxLayer::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                               MouseState *mouse, cv::Mat *canvas, zelvane_plugins::PortalBounds * /*new_bounds*/) {
    // Copied under the lock and released at once, so a rebinding during the frame does not affect
    // this frame's tags.
    std::shared_ptr<CollectionTags> bound;
    {
        std::lock_guard lock(binding_mutex_);
        bound = tags_;
    }
    if (bound && time_direction != nullptr && bounds != nullptr && canvas != nullptr && view_has_extent(*bounds)) {
        // A copy taken under the backend's lock, as its workers may enter tags while this frame walks them; taken
        // again only after they changed.
        if (bound != drawn_source_) {
            // The stored version belongs to the old source, so it is reset before the new one is
            // asked for a snapshot.
            drawn_source_ = bound;
            drawn_version_ = 0;
        }
        bound->snapshot_if_changed(drawn_version_, drawn_tags_);
        const TagMap &tags = drawn_tags_;
        // Only a button release counts as a click. With overlapping boxes, the last one in map
        // order that contains the point wins.
        const bool clicked = mouse != nullptr && mouse->is_released();
        const cv::Point2f click = mouse != nullptr ? mouse->get_mouse_pos_in_image() : cv::Point2f();
        for (const auto &[uuid, tag] : tags) {
            if (!tag || !tag->tag_bounds.overlaps(*bounds)) {
                continue;
            }
            const TagBoxCorners box = bounds_to_rect(tag->tag_bounds, *bounds, *canvas, *time_direction);
            {
                std::lock_guard lock(colors_mutex_);
                draw_tag_box(*canvas, box, colors_.drawing_color(tag->primary_id), linewidth_);
            }
            // Strict comparisons against box.first and box.second: a release exactly on the
            // outline does not select.
            if (clicked && click.x > box.first.x && click.x < box.second.x && click.y > box.first.y &&
                click.y < box.second.y) {
                selected_ = tag;
                open_information_ = true;
            }
        }
    }
    // The popup is kept up even on frames where the view check above failed.
    if (selected_) {
        show_tag_information();
    }
}

void TagBboxLayer::show_tag_information() {
    // OpenPopup is called only on the frame of the click; afterwards ImGui keeps the popup open.
    if (open_information_) {
        ImGui::OpenPopup(INFORMATION_POPUP);
        open_information_ = false;
    }
    // A false return means ImGui closed the popup, e.g. by a click outside. Dropping the selection
    // stops it from being drawn again.
    if (!ImGui::BeginPopup(INFORMATION_POPUP, ImGuiWindowFlags_AlwaysAutoResize)) {
        selected_.reset();
        return;
    }
    const Tag &tag = *selected_;
    const Strings &strings = *config_->strings;
    bool close = ImGui::Button("Close");
    ImGui::Text("UUID: %s", tag.uuid.c_str());
    ImGui::Text("Start Time: %s", utc_datetime_text(tag.tag_bounds.time.min).c_str());
    // Both limits are in seconds, e.g. 12.0 to 13.5 shows 1.500 sec.
    ImGui::Text("Duration: %1.3f sec", tag.tag_bounds.time.max - tag.tag_bounds.time.min);
    ImGui::Text("Center Freq: %s", frequency_text((tag.tag_bounds.freq.max + tag.tag_bounds.freq.min) * 0.5).c_str());
    ImGui::Text("Bandwidth: %s", frequency_text(tag.tag_bounds.freq.max - tag.tag_bounds.freq.min).c_str());
    ImGui::Text("Primary Label: %s", primary_name(strings, tag.primary_id).c_str());
    // A negative secondary id means the tag has none, and the line is left out.
    if (tag.secondary_id >= 0) {
        ImGui::Text("Secondary Label: %s", secondary_name(strings, tag.primary_id, tag.secondary_id).c_str());
    }
    ImGui::Text("Description: %s", tag.description.c_str());
    ImGui::Text("User: %s", tag.username.c_str());
    // Milliseconds to seconds, e.g. 1500 ms gives 1.5.
    ImGui::Text("Created: %s", utc_datetime_text(static_cast<double>(tag.created_at_ms) * 0.001).c_str());
    // A value of 0 or less is shown as "Never".
    ImGui::Text("Updated: %s", tag.updated_at_ms > 0
                                   ? utc_datetime_text(static_cast<double>(tag.updated_at_ms) * 0.001).c_str()
                                   : "Never");
    ImGui::Text("Votes: %ld %s | %ld %s", static_cast<long>(tag.up_votes), "\xef\x85\xa4",
                static_cast<long>(tag.down_votes), "\xef\x85\xa5");
    // Only the header is drawn; its return value is not used and nothing is listed under it.
    ImGui::CollapsingHeader("Comments");
    // Handled after the contents so the popup still finishes this frame; EndPopup is still needed
    // because BeginPopup returned true.
    if (close) {
        ImGui::CloseCurrentPopup();
        selected_.reset();
    }
    ImGui::EndPopup();
}

} // namespace zelvane
