// The ticks of one axis by Heckbert's nice numbers, fitted to the room their labels need, and drawn along an edge.
// Threads: a Heckbert is a plain value used by one thread; its TickDimens may be shared (see tick_dimens.h).
#pragma once

#include "zelvane/client/frontend/view/major_tick.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace zelvane {

class TickDimens;

// A label as it is drawn: its text, the bottom-left corner of the text in the image and the text's size.
struct AxisLabel {
    std::string text;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool overlaps(const AxisLabel &other) const;
};

// A plain value built afresh for each drawing. `end` may be below `start`: the step is then negative and pixel
// positions still grow with the tick index.
class Heckbert {
public:
    // Ticks for a wish of `n` ticks; a wish below 2 counts as 2, so a short axis still gets its two end ticks.
    // Throws std::runtime_error "Developer error: start == end" for equal ends, and "Developer error: axis ends must
    // be finite" for infinite or NaN ends.
    Heckbert(double start, double end, uint64_t pixels, int64_t n, int kind, std::shared_ptr<TickDimens> dims);

    // The tick `i` steps after `first`.
    MajorTick major_tick(int64_t i) const;
    // first - step + i * unit.
    double minor_value(int64_t i) const;
    double value_to_pixel(double v) const;

    // Ticks and labels along the bottom edge, resp. the left edge, of `image`; `taken` holds the labels drawn on it
    // before (the other axis's). Returns the labels drawn.
    std::vector<AxisLabel> draw_horizontal_axis(cv::Mat &image, const TickDimens &dims,
                                                const std::vector<AxisLabel> &taken = {}) const;
    std::vector<AxisLabel> draw_vertical_axis(cv::Mat &image, const TickDimens &dims,
                                              const std::vector<AxisLabel> &taken = {}) const;

    // The labels those draw on an image of `cols` x `rows`, centred on their ticks. A label that would reach past an
    // end of its axis is left out rather than cut, and so is one that would overlap a label in `taken`, so that the
    // two axes' labels never meet in their shared corner.
    std::vector<AxisLabel> horizontal_labels(int cols, int rows, const TickDimens &dims,
                                             const std::vector<AxisLabel> &taken = {}) const;
    std::vector<AxisLabel> vertical_labels(int cols, int rows, const TickDimens &dims,
                                           const std::vector<AxisLabel> &taken = {}) const;

    double start = 0.0;
    double end = 0.0;
    uint64_t pixels = 0;
    MajorTick first{0};
    MajorTick last{0};
    double step = 0.0;
    double unit = 0.0;
    int64_t nice = 0;
    int64_t exponent = 0;
    int kind = 0;
    std::string time_format;
    std::shared_ptr<TickDimens> dims;
};

// UTC time-label format for an axis between two times: only the calendar fields in which the ends differ, and below.
std::string time_label_format(double start, double end);

// Ticks of a horizontal axis: as many as the widest label (plus the width of "00" between labels) allows.
Heckbert fit_horizontal_ticks(double start, double end, uint64_t pixels, int kind, std::shared_ptr<TickDimens> dims);
// Ticks of a vertical axis: one per two label heights.
Heckbert fit_vertical_ticks(double start, double end, uint64_t pixels, int kind, std::shared_ptr<TickDimens> dims);

} // namespace zelvane
