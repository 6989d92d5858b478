// Drawing queued candidates, deselecting those that leave the view, the edit handles, and the layer's settings.
#include "zelvane/client/frontend/overlays/candidate_tag_layer.h"

#include "zelvane/client/frontend/overlays/tag_box_drawing.h"
#include "zelvane/client/frontend/tags/candidate_tag_queue.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/yaml_file.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace zelvane {

namespace {

// In image pixels, compared with <=, so a point exactly 5 pixels from a corner or edge still grabs
// it.
constexpr float GRAB_DISTANCE = 5.0f;
// Radius of the ring drawn on the grabbed handle.
constexpr float HANDLE_RADIUS = 5.0f;

// std::lround rounds halves away from zero, e.g. 2.5 gives 3 and -2.5 gives -3, turning float
// image coordinates into pixel positions.
int nearest(float value) {
    return static_cast<int>(std::lround(value));
}

// Corners sit at the box's limits and edge handles at the middle of their side, e.g. box (10, 20,
// 30, 40) with RIGHT gives (40, 40); NONE falls back to the top-left corner.
cv::Point2f handle_point(const cv::Rect2f &box, CandidateTagLayer::Handle handle) {
    const float x = box.x;
    const float y = box.y;
    const float w = box.width;
    const float h = box.height;
    switch (handle) {
    case CandidateTagLayer::TOP_LEFT:
        return {x, y};
    case CandidateTagLayer::BOTTOM_RIGHT:
        return {x + w, y + h};
    case CandidateTagLayer::BOTTOM_LEFT:
        return {x, y + h};
    case CandidateTagLayer::TOP_RIGHT:
        return {x + w, y};
    case CandidateTagLayer::TOP:
        return {x + w / 2, y};
    case CandidateTagLayer::BOTTOM:
        return {x + w / 2, y + h};
    case CandidateTagLayer::LEFT:
        return {x, y + h / 2};
    case CandidateTagLayer::RIGHT:
        return {x + w, y + h / 2};
    case CandidateTagLayer::NONE:
        break;
    }
    return {x, y};
}

} // namespace

CandidateTagLayer::CandidateTagLayer() : logger_(get_logger("CandidateTagBbox")), config_(Config::config_struct()) {}

CandidateTagLayer::~CandidateTagLayer() = default;

// Other names are ignored; a null value is stored as well, and render_spec then draws nothing.
void CandidateTagLayer::set_extra_field(const std::string &name, void *value) {
    if (name == "candidate_tag_queue") {
        candidate_tag_queue_ = static_cast<CandidateTagQueue *>(value);
    }
}

// The getters copy under mutex_, so a caller never sees a value half-way through a reload or a
// popup edit.
int CandidateTagLayer::linewidth() {
    std::lock_guard lock(mutex_);
    return linewidth_;
}

int CandidateTagLayer::selected_linewidth() {
    std::lock_guard lock(mutex_);
    return selected_linewidth_;
}

LabelColor CandidateTagLayer::highlight_color() {
    std::lock_guard lock(mutex_);
    return highlight_color_;
}

TagLabelColors CandidateTagLayer::colors() {
    std::lock_guard lock(mutex_);
    return colors_;
}

// Each caller here holds mutex_. The 0..1 components are scaled by 255 into the first three
// channels in the given order, e.g. {0, 1, 0} gives (0, 255, 0, 0), so the float and drawing
// colours always change together.
void CandidateTagLayer::set_highlight(const LabelColor &color) {
    highlight_color_ = color;
    highlight_drawing_color_ = cv::Scalar(color[0] * 255.0, color[1] * 255.0, color[2] * 255.0, 0.0);
}

// The same values as the members' initialisers; label colours are not touched here.
void CandidateTagLayer::set_default_rest_of_config() {
    logger_->debug("set_default_rest_of_config...");
    linewidth_ = 1;
    selected_linewidth_ = 2;
    set_highlight({0.0f, 1.0f, 0.0f});
}

void CandidateTagLayer::reload_config(const std::string &path) {
    std::lock_guard lock(mutex_);
    // Colours are loaded before the own file is checked, so they apply whether or not that file
    // exists or parses.
    load_shared_tag_colors(path, *config_->strings, *logger_, colors_);
    // Remembered so the popup can save its edits to the same file.
    settings_path_ = path;
    if (!settings_file_present(path)) {
        logger_->info("Candidate tag bbox config file not found: {}", path);
        set_default_rest_of_config();
    } else {
        try {
            const YAML::Node root = load_yaml_file(path);
            // A missing or mistyped key throws from as<> and lands in the catch below. The members
            // are assigned only after all three values are read and checked, so a faulty file
            // never leaves a mix of old and new settings.
            const int linewidth = root["linewidth"].as<int>();
            const int selected_linewidth = root["selected_linewidth"].as<int>();
            const YAML::Node color = root["highlight_color"];
            const LabelColor highlight{color["red"].as<float>(), color["green"].as<float>(), color["blue"].as<float>()};
            // A colour refused by is_unit_color takes the same path as a parse error: defaults for
            // all three settings.
            if (!is_unit_color(highlight)) {
                logger_->debug("Invalid highlight color");
                throw std::runtime_error("Invalid highlight color");
            }
            linewidth_ = linewidth;
            selected_linewidth_ = selected_linewidth;
            set_highlight(highlight);
        } catch (const std::exception &e) {
            logger_->error("Failed to load candidate tag bbox config: {}", e.what());
            set_default_rest_of_config();
        }
    }
    logger_->debug("reload_config: complete");
}

void CandidateTagLayer::save_config(const std::string &path) {
    std::lock_guard lock(mutex_);
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "linewidth" << YAML::Value << linewidth_;
    out << YAML::Key << "selected_linewidth" << YAML::Value << selected_linewidth_;
    out << YAML::Key << "highlight_color" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "red" << YAML::Value << highlight_color_[0];
    out << YAML::Key << "green" << YAML::Value << highlight_color_[1];
    out << YAML::Key << "blue" << YAML::Value << highlight_color_[2];
    out << YAML::EndMap << YAML::EndMap;
    // write_file_atomically writes the text with a trailing newline.
    write_file_atomically(path, std::string(out.c_str()) + "\n");
}

void CandidateTagLayer::show_popup() {
    ImGui::TextUnformatted("Candidate Tag Bounding Box Layer");
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // The widget offers 1 to 10; values read from the file are used as they are.
        changed |= ImGui::SliderInt("Line Width", &linewidth_, 1, 10, "%d");
        changed |= ImGui::SliderInt("Selected Line Width", &selected_linewidth_, 1, 10, "%d");
        // Edited on a copy so that set_highlight updates both the float and the drawing colour.
        LabelColor color = highlight_color_;
        if (ImGui::ColorEdit3("Highlight Color", color.data(),
                              ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_Uint8)) {
            set_highlight(color);
            changed = true;
        }
    }
    if (changed) {
        try {
            save_config(settings_path_);
        } catch (const std::exception &e) {
            logger_->error("Failed to save candidate tag bbox config: {}", e.what());
        }
    }
}

// Corners are measured by straight-line distance; an edge only by its perpendicular distance when
// p lies strictly between that edge's ends, otherwise it keeps 6, which is above GRAB_DISTANCE and
// cannot win. Both arrays follow the enum order, so TOP_LEFT + index and TOP + index give the
// handle, and ties go to the lower index. E.g. for box (0, 0, 100, 50): p = (50, 3) has no corner
// within 5, and edges {3, 47, 50, 50}, so it gives TOP; p = (2, 2) is about 2.83 from the top-left
// corner, so it gives TOP_LEFT.
CandidateTagLayer::Handle CandidateTagLayer::find_handle(const cv::Rect2f &box, const cv::Point2f &p) {
    const float x = box.x;
    const float y = box.y;
    const float w = box.width;
    const float h = box.height;
    const std::array<float, 4> corners{std::hypot(p.x - x, p.y - y), std::hypot(p.x - (x + w), p.y - (y + h)),
                                       std::hypot(p.x - x, p.y - (y + h)), std::hypot(p.x - (x + w), p.y - y)};
    std::array<float, 4> edges{6.0f, 6.0f, 6.0f, 6.0f};
    if (x < p.x && p.x < x + w) {
        edges[0] = std::fabs(p.y - y);
        edges[1] = std::fabs(p.y - (y + h));
    }
    if (y < p.y && p.y < y + h) {
        edges[2] = std::fabs(p.x - x);
        edges[3] = std::fabs(p.x - (x + w));
    }
    const auto first_smallest = [](const std::array<float, 4> &distances) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < distances.size(); ++i) {
            if (distances[i] < distances[best]) {
                best = i;
            }
        }
        return best;
    };
    const std::size_t corner = first_smallest(corners);
    if (corners[corner] <= GRAB_DISTANCE) {
        return static_cast<Handle>(TOP_LEFT + corner);
    }
    const std::size_t edge = first_smallest(edges);
    if (edges[edge] <= GRAB_DISTANCE) {
        return static_cast<Handle>(TOP + edge);
    }
    return NONE;
}

// Each handle moves only the sides it names, e.g. LEFT with dx = 10 on (0, 0, 100, 50) gives (10,
// 0, 90, 50); dy is ignored for LEFT.
cv::Rect2f CandidateTagLayer::move_handle(const cv::Rect2f &box, Handle handle, const cv::Point2f &delta) {
    float x = box.x;
    float y = box.y;
    float w = box.width;
    float h = box.height;
    const float dx = delta.x;
    const float dy = delta.y;
    switch (handle) {
    case TOP_LEFT:
        x += dx, y += dy, w -= dx, h -= dy;
        break;
    case BOTTOM_RIGHT:
        w += dx, h += dy;
        break;
    case BOTTOM_LEFT:
        x += dx, w -= dx, h += dy;
        break;
    case TOP_RIGHT:
        y += dy, h -= dy, w += dx;
        break;
    case TOP:
        y += dy, h -= dy;
        break;
    case BOTTOM:
        h += dy;
        break;
    case LEFT:
        x += dx, w -= dx;
        break;
    case RIGHT:
        w += dx;
        break;
    case NONE:
        break;
    }
    // Past the opposite edge the grabbed side becomes the other one, so the limits written back stay ordered.
    if (w < 0) {
        // E.g. RIGHT dragged by dx = -130 on (0, 0, 100, 50) leaves w = -30, which turns into x =
        // -30, w = 30, i.e. (-30, 0, 30, 50).
        x += w;
        w = -w;
    }
    if (h < 0) {
        y += h;
        h = -h;
    }
    return {x, y, w, h};
}

void CandidateTagLayer::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                                    MouseState *mouse, cv::Mat *canvas,
                                    zelvane_plugins::PortalBounds * /*new_bounds*/) {
    if (candidate_tag_queue_ == nullptr || time_direction == nullptr || bounds == nullptr || canvas == nullptr ||
        !view_has_extent(*bounds)) {
        return;
    }
    // Only a selected candidate drawn in this frame can be edited, never one rejected or deselected earlier.
    edit_target_.reset();
    // The size is read anew for every entry: the queue may change between them.
    for (std::size_t i = 0;; ++i) {
        // An empty pointer marks the end of the queue and stops the walk.
        const std::shared_ptr<CandidateTag> candidate = candidate_tag_queue_->at(i);
        if (!candidate) {
            break;
        }
        // A selected candidate outside the view is deselected below, so panning back shows it
        // unselected.
        if (candidate->tag_bounds.overlaps(*bounds)) {
            const TagBoxCorners corners = bounds_to_rect(candidate->tag_bounds, *bounds, *canvas, *time_direction);
            // The layer's lock covers only the settings and drawing for one candidate, not the
            // queue walk.
            std::lock_guard lock(mutex_);
            int width = linewidth_;
            if (candidate->selected) {
                width = selected_linewidth_;
                // min and fabs give a box with non-negative size, whichever order bounds_to_rect
                // returns the corners in. With several selected candidates in view, the last one
                // drawn becomes the edit target.
                edit_rect_ = cv::Rect2f(
                    std::min(corners.first.x, corners.second.x), std::min(corners.first.y, corners.second.y),
                    std::fabs(corners.second.x - corners.first.x), std::fabs(corners.second.y - corners.first.y));
                edit_target_ = candidate;
            }
            draw_tag_box(*canvas, corners, colors_.drawing_color(candidate->primary_id), width);
        } else if (candidate->selected) {
            candidate->selected = false;
        }
    }
    // Handles appear only in the queue's edit mode and with a mouse state from the host.
    if (candidate_tag_queue_->edit_mode && mouse != nullptr && edit_target_) {
        edit(*time_direction, *bounds, *mouse, *canvas);
    }
}

void CandidateTagLayer::edit(int time_direction, const zelvane_plugins::PortalBounds &bounds, MouseState &mouse,
                             cv::Mat &canvas) {
    // While the button is down or just released, the handle is looked up at the press position, so
    // the grab holds after the cursor leaves the handle. Otherwise the hover position is used.
    const bool dragging = mouse.is_down() || mouse.is_released();
    const cv::Point2f p = dragging ? mouse.get_down_pos_in_image() : mouse.get_mouse_pos_in_image();
    const Handle handle = find_handle(edit_rect_, p);
    if (handle == NONE) {
        return;
    }
    std::lock_guard lock(mutex_);
    const cv::Point2f at = handle_point(edit_rect_, handle);
    // A ring two pixels thick; line type -1 (FILLED among OpenCV's line types) draws it with 8-connected edges.
    cv::circle(canvas, cv::Point(nearest(at.x), nearest(at.y)), static_cast<int>(HANDLE_RADIUS),
               highlight_drawing_color_, 2, cv::FILLED);
    if (!dragging) {
        return;
    }
    const cv::Size2f drag = mouse.get_drag_size();
    // A drag under one pixel in both directions counts as a click: only the ring is drawn.
    if (std::fabs(drag.width) < 1.0f && std::fabs(drag.height) < 1.0f) {
        return;
    }
    // The moved box is drawn as a preview on every frame of the drag; the candidate's bounds
    // change only on release.
    const cv::Rect2f moved = move_handle(edit_rect_, handle, {drag.width, drag.height});
    cv::rectangle(canvas, cv::Rect(nearest(moved.x), nearest(moved.y), nearest(moved.width), nearest(moved.height)),
                  highlight_drawing_color_, selected_linewidth_, cv::LINE_AA);
    if (!mouse.is_released()) {
        return;
    }
    // move_handle keeps sizes non-negative, but zero is still possible, e.g. RIGHT dragged by -100
    // on a width of 100.
    if (moved.width <= 0.0f || moved.height <= 0.0f) {
        // A box squeezed to nothing would be a tag without extent; the candidate keeps its bounds.
        logger_->debug("Edit ignored: the box has no width or height");
        return;
    }
    // Written straight into the shared candidate's tag_bounds, which the next frame then draws.
    rect_to_bounds(moved, bounds, canvas.size(), time_direction, edit_target_->tag_bounds);
}

} // namespace zelvane
