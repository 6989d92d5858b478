// The geometry of the file-bounds plot: visible ranges, pixel mapping, zoom, pan, fit, hit test, fill colours and
// axis ticks, kept apart from the drawing so that every rule is tested without a window.
#pragma once

#include "zelvane/server/engine/open_data_archive_file.h"

#include <memory>
#include <string>
#include <vector>

namespace zelvane {

// The plot's colours, in the order of its colour editors.
enum class FileBoundsColor { BORDER, UNSELECTED, SELECTED, NOT_ALLOWED, PREVIOUS_JOB, DOWNLOADED, COUNT };

// The fill of a file: chosen, then prepared before, then downloaded, then may join, else may not join.
FileBoundsColor fill_color_of(const OpenDataArchiveFile &file);

// The first file in set order whose closed rectangle holds the point (frequency in MHz, time in seconds).
std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet &files, double freq_mhz, double time_s);

struct AxisRange {
    double min = 0.0;
    double max = 1.0;
    double span() const { return max - min; }
};

struct AxisTick {
    double value;
    std::string label;
};

// Ticks at 1, 2 or 5 times a power of ten, about `target` of them, labelled with as many decimals as the step needs.
std::vector<AxisTick> linear_ticks(const AxisRange &range, int target);

// Ticks at whole UTC seconds, minutes, hours or days (fractions of a second for short spans), labelled in ISO 8601
// form with a 24-hour clock: "2021-03-04 05:06:07", the date alone for steps of a day or more.
std::vector<AxisTick> utc_ticks(const AxisRange &range, int target);

// What the plot shows: frequency (MHz) across, time (seconds since 1970) down, later times lower.
class FileBoundsView {
public:
    AxisRange freq;
    AxisRange time;

    // Pixels of the plot area, origin at its top-left corner.
    void set_size(double width, double height);
    double width() const { return width_; }
    double height() const { return height_; }

    double x_of(double freq_mhz) const;
    double y_of(double time_s) const;
    double freq_at(double x) const;
    double time_at(double y) const;

    // Both ranges around the files' outlines with a small margin; a file set without extent keeps a unit span.
    void fit(const ODAFileSet &files);
    // The same for known extents (an object's smallest and largest values); false, changing nothing, when they are
    // not finite.
    bool fit(AxisRange freq_extent, AxisRange time_extent);
    // Scales one axis (or both) about the value under the pixel; a factor below 1 zooms in.
    void zoom_freq(double x, double factor);
    void zoom_time(double y, double factor);
    // Moves the shown ranges so that the content follows a mouse drag of (dx, dy) pixels.
    void pan(double dx, double dy);
    // Shows the box between two pixel corners (in any order); a box under 4 pixels on a side changes nothing.
    void zoom_to_box(double x0, double y0, double x1, double y1);

private:
    double width_ = 1.0;
    double height_ = 1.0;
};

// What the plot draws for the files in view, in pixels of the plot area: consecutive files of one band (the same
// pixel columns) and one fill colour whose rectangles touch or overlap become one run, drawn as one filled and
// outlined rectangle; the edges between its files are kept as separators while they lie at least 2 pixels apart.
// So the work per frame is bounded by the plot's size, not by the number of files.
struct FileRuns {
    struct Run {
        float x0, y0, x1, y1;
        FileBoundsColor color;
        size_t separators_begin, separators_end; // into `separators`
    };
    std::vector<Run> runs;
    std::vector<float> separators; // y of an edge between two files of a run
};

// Refills `out` (its storage is reused from frame to frame).
// `files` in set order.
void visible_file_runs(const std::vector<std::shared_ptr<OpenDataArchiveFile>> &files, const FileBoundsView &view,
                       FileRuns &out);

} // namespace zelvane
