// The file-bounds plot: axes, rectangles, zoom, pan and Ctrl+Click selection.
#include "zelvane/server/app/file_bounds_plot.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane/server/app/catalogue/zel_central.h"
#include "zelvane/server/app/switch_object_popup.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace zelvane {
namespace {

// Read at the same index as colors when the editors are drawn, so its order must follow the order
// of the colour array.
constexpr const char *COLOR_LABELS[] = {"Border",      "Unselected",   "Selected",
                                        "Not Allowed", "Previous Job", "Downloaded"};
// The plot area starts this far right of the cursor; draw skips the plot entirely when the width
// cannot hold this column plus 20 pixels.
constexpr float Y_LABEL_WIDTH = 150.0f; // "2020-09-14 01:00:00" and a gap
// Each wheel notch multiplies the zoom factor by this: a wheel of 2 gives 0.9^2 = 0.81, a wheel of
// -1 gives about 1.11.
constexpr float ZOOM_STEP = 0.9f;

// Converts to ImGui's packed 32-bit colour; draw_files does this once per colour per frame, not
// once per rectangle.
ImU32 packed(const FileBoundsPlot::Rgba &c) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a));
}

} // namespace

// Default colours in label order: opaque red border, then half-transparent blue, green, yellow and
// cyan fills, except Not Allowed, which is opaque grey.
FileBoundsPlot::FileBoundsPlot() : logger_(get_logger("ZelCentral")) {
    colors = {
        {{1, 0, 0, 1}, {0, 0, 1, 0.5f}, {0, 1, 0, 0.5f}, {0.3f, 0.3f, 0.3f, 1}, {1, 1, 0, 0.5f}, {0, 1, 1, 0.5f}}};
}

// The help text and colour editors are always drawn; the plot itself only when the space is large
// enough.
void FileBoundsPlot::draw(ZelCentral &central, const ODAObject &object, float height) {
    help_marker("Right click and drag to zoom in.\nHover over time or frequency axis and scroll to zoom in and out\n"
                "Ctrl+Click on an Unselected area to add/remove a file from the next collection.",
                "Need Help?");
    for (size_t i = 0; i < colors.size(); ++i) {
        ImGui::SameLine();
        // Passing &colors[i].r lets ImGui edit all four floats, which relies on Rgba holding
        // exactly r, g, b, a in that order.
        ImGui::ColorEdit4(COLOR_LABELS[i], &colors[i].r,
                          ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoSidePreview |
                              ImGuiColorEditFlags_NoDragDrop);
    }
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // Too small to draw: with a line height of 17 the plot needs at least 68 pixels of height and
    // 170 of width. The switch popup still runs, so a pending candidate keeps its popup.
    if (width < Y_LABEL_WIDTH + 20.0f || height < 4.0f * line) {
        switch_object_modal(central, candidate_);
        return;
    }
    ImGui::PushID("GUPPI File Bounds");
    area_x_ = origin.x + Y_LABEL_WIDTH;
    area_y_ = origin.y + 1.5f * line;
    view_.set_size(width - Y_LABEL_WIDTH - 8.0f, height - 4.0f * line);
    // take_axis_flags is evaluated first on every frame, so the flags are cleared even when the
    // refit is caused by a different object's address.
    if (central.selection().take_axis_flags() & ZelCentral::PLOT_AXIS_AUTO_FIT || fitted_for_ != &object) {
        fit(object);
        fitted_for_ = &object;
    }

    ImDrawList *draw = ImGui::GetWindowDrawList();
    const char *title = "GUPPI File Bounds";
    draw->AddText(ImVec2(origin.x + (width - ImGui::CalcTextSize(title).x) / 2.0f, origin.y),
                  ImGui::GetColorU32(ImGuiCol_Text), title);
    draw->AddText(ImVec2(origin.x, origin.y + 0.5f * line), ImGui::GetColorU32(ImGuiCol_Text), "Time (UTC)");
    // The invisible button spans the whole widget, so its hover and active state drive the input;
    // draw_axes and draw_files only add to the draw list, so it is still the last item when
    // handle_input asks IsItemActive.
    ImGui::InvisibleButton("plot", ImVec2(width, height),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    const bool hovered = ImGui::IsItemHovered();
    draw_axes();
    // Drawing happens before input, so a zoom or pan made in this frame shows in the next one.
    draw_files(object, central.selection().files_generation());
    handle_input(central, object, hovered);
    ImGui::PopID();
    switch_object_modal(central, candidate_);
}

void FileBoundsPlot::fit(const ODAObject &object) {
    // The object's extent was found while grouping; walking its files is only needed when that extent is damaged.
    if (!view_.fit({object.freq_min, object.freq_max}, {object.start_min, object.end_max})) {
        view_.fit(*object.files);
    }
}

void FileBoundsPlot::draw_files(const ODAObject &object, uint64_t flags_generation) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const ImVec2 min(area_x_, area_y_);
    const ImVec2 max(area_x_ + static_cast<float>(view_.width()), area_y_ + static_cast<float>(view_.height()));
    // Rectangles and the zoom box are cut to the plot area; runs lying partly outside do not spill
    // over the axes.
    draw->PushClipRect(min, max, true);
    // Rebuilt every frame because the colour editors can change colors at any time.
    std::array<ImU32, static_cast<size_t>(FileBoundsColor::COUNT)> fill{};
    for (size_t i = 0; i < fill.size(); ++i) {
        fill[i] = packed(colors[i]);
    }
    const ImU32 border = fill[static_cast<size_t>(FileBoundsColor::BORDER)];
    // Any change of the file set, of the flags generation, of the visible ranges or of the pixel
    // size forces visible_file_runs again; a frame that only redraws reuses runs_.
    const RunsKey key{object.files.get(), flags_generation, view_.freq.min, view_.freq.max,
                      view_.time.min,     view_.time.max,   view_.width(),  view_.height()};
    if (!(key == runs_key_)) {
        visible_file_runs(object.file_list, view_, runs_);
        runs_key_ = key;
    }
    // Run coordinates are relative to the plot area; each run's separator range indexes into the
    // shared separators list and draws horizontal border lines across that run.
    for (const FileRuns::Run &run : runs_.runs) {
        const ImVec2 a(area_x_ + run.x0, area_y_ + run.y0);
        const ImVec2 b(area_x_ + run.x1, area_y_ + run.y1);
        draw->AddRectFilled(a, b, fill[static_cast<size_t>(run.color)]);
        draw->AddRect(a, b, border, 0.0f, 0, 1.0f);
        for (size_t i = run.separators_begin; i < run.separators_end; ++i) {
            const float y = area_y_ + runs_.separators[i];
            draw->AddLine(ImVec2(a.x, y), ImVec2(b.x, y), border);
        }
    }
    // The zoom box goes from the right-button press point to the current mouse, and is clipped
    // like the files.
    if (box_zooming_) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        draw->AddRect(ImVec2(box_x0_, box_y0_), mouse, IM_COL32(255, 255, 255, 255));
        draw->AddRectFilled(ImVec2(box_x0_, box_y0_), mouse, IM_COL32(255, 255, 255, 40));
    }
    draw->PopClipRect();
}

// Tick counts follow the area size: one frequency tick per 110 pixels and one time tick per 60,
// never fewer than two (width 800 gives 7, height 300 gives 5).
void FileBoundsPlot::draw_axes() {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const float w = static_cast<float>(view_.width());
    const float h = static_cast<float>(view_.height());
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const ImU32 grid = ImGui::GetColorU32(ImGuiCol_Border);
    draw->AddRectFilled(ImVec2(area_x_, area_y_), ImVec2(area_x_ + w, area_y_ + h),
                        ImGui::GetColorU32(ImGuiCol_FrameBg));
    const float line = ImGui::GetTextLineHeight();
    for (const AxisTick &t : linear_ticks(view_.freq, std::max(2, static_cast<int>(w / 110.0f)))) {
        const float x = screen_x(t.value);
        draw->AddLine(ImVec2(x, area_y_), ImVec2(x, area_y_ + h), grid);
        const float half = ImGui::CalcTextSize(t.label.c_str()).x / 2.0f;
        draw->AddText(ImVec2(x - half, area_y_ + h + 2.0f), text, t.label.c_str());
    }
    for (const AxisTick &t : utc_ticks(view_.time, std::max(2, static_cast<int>(h / 60.0f)))) {
        const float y = screen_y(t.value);
        draw->AddLine(ImVec2(area_x_, y), ImVec2(area_x_ + w, y), grid);
        const float tw = ImGui::CalcTextSize(t.label.c_str()).x;
        // Time labels are right-aligned 4 pixels left of the area and centred on their grid line.
        draw->AddText(ImVec2(area_x_ - tw - 4.0f, y - line / 2.0f), text, t.label.c_str());
    }
    const char *x_title = "Frequency (MHz)";
    draw->AddText(ImVec2(area_x_ + (w - ImGui::CalcTextSize(x_title).x) / 2.0f, area_y_ + h + line + 4.0f), text,
                  x_title);
    // The frame is drawn last so the grid lines do not cover it.
    draw->AddRect(ImVec2(area_x_, area_y_), ImVec2(area_x_ + w, area_y_ + h), grid);
}

void FileBoundsPlot::handle_input(ZelCentral &central, const ODAObject &object, bool hovered) {
    ImGuiIO &io = ImGui::GetIO();
    // Mouse position relative to the plot area; the three zones decide which axes the wheel acts
    // on.
    const float mx = io.MousePos.x - area_x_;
    const float my = io.MousePos.y - area_y_;
    const float w = static_cast<float>(view_.width());
    const float h = static_cast<float>(view_.height());
    const bool in_area = mx >= 0 && mx <= w && my >= 0 && my <= h;
    // The x-axis zone is everything below the area within its width, with no lower bound.
    const bool over_x_axis = mx >= 0 && mx <= w && my > h;
    const bool over_y_axis = mx < 0 && my >= 0 && my <= h;

    // Over the area both axes zoom about the mouse; over an axis only that axis does.
    if (hovered && io.MouseWheel != 0.0f) {
        const double factor = std::pow(ZOOM_STEP, io.MouseWheel);
        if (in_area || over_x_axis) {
            view_.zoom_freq(mx, factor);
        }
        if (in_area || over_y_axis) {
            view_.zoom_time(my, factor);
        }
    }
    if (hovered && in_area && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        fit(object);
    }
    if (hovered && in_area && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        box_zooming_ = true;
        box_x0_ = io.MousePos.x;
        box_y0_ = io.MousePos.y;
    }
    // The box ends when the right button is up, whether or not the mouse is still in the area; the
    // start point is turned back into area coordinates first.
    if (box_zooming_ && !ImGui::IsMouseDown(ImGuiMouseButton_Right)) {
        box_zooming_ = false;
        view_.zoom_to_box(box_x0_ - area_x_, box_y0_ - area_y_, mx, my);
    }
    // Ctrl is left out of panning so that Ctrl+Click can select without moving the view.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !io.KeyCtrl) {
        view_.pan(io.MouseDelta.x, io.MouseDelta.y);
    }
    // The click does not repeat while held; the mouse is mapped to a frequency and time, and the
    // file under it toggles: removed when already in the next collection, added when allowed,
    // otherwise only logged.
    if (hovered && in_area && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false) && io.KeyCtrl) {
        const double freq = view_.freq_at(mx);
        const double time = view_.time_at(my);
        logger_->debug("mouse_pos = ({}, {})", freq, time);
        const auto file = file_at(*object.files, freq, time);
        if (!file) {
            return;
        }
        logger_->debug("selected file {}", file->index);
        if (file->in_next_collection) {
            central.remove_from_next_collection(file);
        } else if (file->allowed) {
            // The returned file is kept so the switch popup can act on it in later frames.
            candidate_ = central.add_to_next_collection(file);
        } else {
            logger_->debug("file not in next collection");
        }
    }
}

} // namespace zelvane
