// The time-frequency plot of the selected object's raw files ("GUPPI File Bounds"), drawn with ImGui draw lists:
// UTC time axis, zoom and pan, a one-frame fit on request, and Ctrl+Click to add or remove the file under the mouse.
#pragma once

#include "zelvane/server/app/catalogue/file_bounds_view.h"

#include <array>
#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

class OpenDataArchiveFile;
class ZelCentral;
struct ODAObject;

class FileBoundsPlot {
public:
    struct Rgba {
        float r, g, b, a;
    };
    FileBoundsPlot();

    // One frame of the help text, the colour editors, the plot and the switch popup. GUI thread (the plot takes the
    // selection's axis flags, clearing them for the next frame).
    void draw(ZelCentral &central, const ODAObject &object, float height);

    // What the last frame showed, and where its plot area lay on the screen.
    const FileBoundsView &view() const { return view_; }
    float area_x() const { return area_x_; }
    float area_y() const { return area_y_; }
    // Screen position of a point of the time-frequency plane in the last frame.
    float screen_x(double freq_mhz) const { return area_x_ + static_cast<float>(view_.x_of(freq_mhz)); }
    float screen_y(double time_s) const { return area_y_ + static_cast<float>(view_.y_of(time_s)); }

    // The colours of the plot's colour editors, in FileBoundsColor order; editable while the program runs.
    std::array<Rgba, static_cast<size_t>(FileBoundsColor::COUNT)> colors;

private:
    void handle_input(ZelCentral &central, const ODAObject &object, bool hovered);
    void fit(const ODAObject &object);
    void draw_files(const ODAObject &object, uint64_t flags_generation);
    void draw_axes();

    std::shared_ptr<spdlog::logger> logger_;
    FileBoundsView view_;
    FileRuns runs_;
    // What runs_ was computed for; an unchanged frame draws it again without walking the files.
    struct RunsKey {
        const void *files = nullptr;
        uint64_t flags_generation = 0;
        double freq_min = 0, freq_max = 0, time_min = 0, time_max = 0, width = 0, height = 0;
        bool operator==(const RunsKey &) const = default;
    };
    RunsKey runs_key_;
    const ODAObject *fitted_for_ = nullptr;
    std::shared_ptr<OpenDataArchiveFile> candidate_;
    float area_x_ = 0.0f;
    float area_y_ = 0.0f;
    bool box_zooming_ = false;
    float box_x0_ = 0.0f;
    float box_y0_ = 0.0f;
};

} // namespace zelvane
