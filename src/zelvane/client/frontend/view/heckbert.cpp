// Nice-number tick sets (Heckbert, "Nice numbers for graph labels"), their fitting and drawing.
#include "zelvane/client/frontend/view/heckbert.h"

#include "zelvane/client/frontend/view/tick_dimens.h"

#include <fmt/chrono.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>

namespace zelvane {

namespace {

// Enough for any axis a screen can hold; it bounds the loops should a step be tiny against the range.
constexpr int64_t MAX_LABELS_MEASURED = 1000;

// The widest label among the ticks from `first` up to the far end of the axis.
int widest_label(const Heckbert &ticks, const TickDimens &dims) {
    // The test is written negated so that a NaN pixel position also ends the loop. Measuring
    // starts at `first`, which can lie just before the axis start at a negative pixel, and stops
    // at the first tick past `pixels`.
    int widest = 0;
    for (int64_t i = 0; i < MAX_LABELS_MEASURED; ++i) {
        const MajorTick tick = ticks.major_tick(i);
        if (!(ticks.value_to_pixel(tick.value) <= static_cast<double>(ticks.pixels))) {
            break;
        }
        widest = std::max(widest, dims.text_size(tick.label()).width);
    }
    return widest;
}

double spacing(const Heckbert &ticks) {
    // Pixels between neighbouring major ticks. For example, 800 pixels over 0..100 with step 10
    // gives 80. For a reversed axis the step and `end - start` are both negative, so the result
    // stays positive.
    return static_cast<double>(ticks.pixels) * ticks.step / (ticks.end - ticks.start);
}

void fill(cv::Mat &image, cv::Point a, cv::Point b, const TickDimens &dims) {
    cv::rectangle(image, a, b, dims.color, cv::FILLED, cv::LINE_8);
}

// The labels of the major ticks up to `extent` pixels, each where `place` puts it (position on the axis, text size);
// a label it gives no place is left out.
std::vector<AxisLabel> place_labels(const Heckbert &ticks, int extent, const TickDimens &d,
                                    const std::vector<AxisLabel> &taken,
                                    const std::function<std::optional<cv::Point>(double, const cv::Size &)> &place) {
    std::vector<AxisLabel> labels;
    // Index -1 is the tick one step before `first`. It always lies before the axis start, so
    // `place` usually turns it down. The cap of 50 bounds the loop.
    for (int64_t j = -1; j < 50; ++j) {
        const MajorTick tick = ticks.major_tick(j);
        const double position = ticks.value_to_pixel(tick.value);
        if (position > extent) {
            break;
        }
        std::string text = tick.label();
        const cv::Size size = d.text_size(text);
        const auto origin = place(position, size);
        if (!origin) {
            continue;
        }
        AxisLabel label{std::move(text), origin->x, origin->y, size.width, size.height};
        // Labels already placed in this same call are not checked here; only the other axis's
        // labels are.
        if (std::none_of(taken.begin(), taken.end(), [&](const AxisLabel &t) { return t.overlaps(label); })) {
            labels.push_back(std::move(label));
        }
    }
    return labels;
}

} // namespace

bool AxisLabel::overlaps(const AxisLabel &other) const {
    // `y` is the text's bottom edge, so each label spans rows `y - height` to `y`. The
    // inequalities are strict, so labels that only touch do not overlap.
    return x < other.x + other.width && other.x < x + width && y - height < other.y && other.y - other.height < y;
}

std::string time_label_format(double start, double end) {
    // The times are cut to whole seconds here; the milliseconds have their own `{:03d}` field in
    // the format.
    const std::tm a = fmt::gmtime(static_cast<std::time_t>(start));
    const std::tm b = fmt::gmtime(static_cast<std::time_t>(end));
    // Each test falls through to a shorter format. Ends on the same day and hour but in different
    // minutes give `{:%M:%S}.{:03d}`.
    if (a.tm_year != b.tm_year) {
        return "{:%Y-%m-%d %H:%M:%S}.{:03d}";
    }
    if (a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday) {
        return "{:%m-%d %H:%M:%S}.{:03d}";
    }
    if (a.tm_hour != b.tm_hour) {
        return "{:%H:%M:%S}.{:03d}";
    }
    if (a.tm_min != b.tm_min) {
        return "{:%M:%S}.{:03d}";
    }
    return "{:%S}.{:03d}";
}

Heckbert::Heckbert(double start, double end, uint64_t pixels, int64_t n, int kind, std::shared_ptr<TickDimens> dims)
    : start(start), end(end), pixels(pixels), kind(kind), dims(std::move(dims)) {
    // Checked before `end - start` is used as a divisor, here and in `value_to_pixel`.
    if (start == end) {
        throw std::runtime_error("Developer error: start == end");
    }
    if (!std::isfinite(start) || !std::isfinite(end)) {
        throw std::runtime_error("Developer error: axis ends must be finite");
    }
    // Worked example: start 0, end 37, n 5. The range is 37, so e = 1 and f = 3.7, giving factor
    // 5. Then raw = 10 * 5 / 4 = 12.5, exponent = 1, g = 1.25, nice = 1 and step = 10. That puts
    // `first` at 0 and `last` at 40.
    n = std::max<int64_t>(n, 2);
    const double range = std::fabs(end - start);
    const double s = end - start > 0 ? 1.0 : -1.0;
    const double e = std::floor(std::log10(range));
    const double f = range / std::pow(10.0, e);
    const double factor = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
    const double raw = std::pow(10.0, e) * factor * s / static_cast<double>(n - 1);

    // The sign of raw comes from the direction of the axis. For start 37 and end 0, unit is -10
    // and `first` = floor(-3.7) * -10 = 40, which lies before the start.
    const double s2 = raw > 0 ? 1.0 : -1.0;
    exponent = static_cast<int64_t>(std::floor(std::log10(std::fabs(raw))));
    const double g = std::fabs(raw) / std::pow(10.0, static_cast<double>(exponent));
    nice = g < 1.5 ? 1 : g < 3 ? 2 : g < 7 ? 5 : 10;
    unit = std::pow(10.0, static_cast<double>(exponent)) * s2;
    step = static_cast<double>(nice) * unit;

    if (kind == 1) {
        time_format = time_label_format(start, end);
    }
    // `first` is never past `start` along the axis, and `last` never falls short of `end`.
    first = MajorTick(std::floor(start / step) * step, step, exponent, kind, time_format);
    last = MajorTick(std::ceil(end / step) * step, step, exponent, kind, time_format);
}

MajorTick Heckbert::major_tick(int64_t i) const {
    return MajorTick(first.value + static_cast<double>(i) * step, step, exponent, kind, time_format);
}

double Heckbert::minor_value(int64_t i) const {
    // Starting one step before `first` makes the minor ticks also fill the gap between the axis
    // start and the first major tick.
    return first.value - step + static_cast<double>(i) * unit;
}

double Heckbert::value_to_pixel(double v) const {
    return (v - start) / (end - start) * static_cast<double>(pixels);
}

std::vector<AxisLabel> Heckbert::draw_horizontal_axis(cv::Mat &image, const TickDimens &d,
                                                      const std::vector<AxisLabel> &taken) const {
    const int rows = image.rows;
    const double cols = image.cols;
    // Ticks before the image start have negative x and are clipped by cv::rectangle. The count
    // caps stop the loops if the step is tiny against the image.
    for (int64_t i = -1; i < 500; ++i) {
        const double x = value_to_pixel(minor_value(i));
        if (x > cols) {
            break;
        }
        const int w = d.minor_tick_width / 2;
        // The integer half-width is spread to both sides of x. The tick rises `minor_tick_length`
        // pixels from the bottom row.
        fill(image, {static_cast<int>(x + w), rows}, {static_cast<int>(x - w), rows - d.minor_tick_length}, d);
    }
    for (int64_t j = -1; j < 50; ++j) {
        const double x = value_to_pixel(major_tick(j).value);
        if (x > cols) {
            break;
        }
        const int w = d.major_tick_width / 2;
        fill(image, {static_cast<int>(x + w), rows}, {static_cast<int>(x - w), rows - d.major_tick_length}, d);
    }
    std::vector<AxisLabel> labels = horizontal_labels(image.cols, rows, d, taken);
    for (const AxisLabel &label : labels) {
        d.put_text(image, label.text, {label.x, label.y});
    }
    return labels;
}

std::vector<AxisLabel> Heckbert::horizontal_labels(int cols, int rows, const TickDimens &d,
                                                   const std::vector<AxisLabel> &taken) const {
    return place_labels(*this, cols, d, taken, [&](double x, const cv::Size &size) -> std::optional<cv::Point> {
        // The label is centred on its tick. If it would stick out past either end of the axis it
        // is dropped, not shifted.
        const int left = static_cast<int>(x - size.width / 2);
        if (left < 0 || left + size.width > cols) {
            return std::nullopt;
        }
        // This is the baseline: `label_padding` above the top of a major tick.
        return cv::Point(left, rows - d.label_padding - d.major_tick_length);
    });
}

std::vector<AxisLabel> Heckbert::draw_vertical_axis(cv::Mat &image, const TickDimens &d,
                                                    const std::vector<AxisLabel> &taken) const {
    const double rows = image.rows;
    for (int64_t i = -1; i < 500; ++i) {
        const double y = value_to_pixel(minor_value(i));
        if (y > rows) {
            break;
        }
        const int w = d.minor_tick_width / 2;
        fill(image, {0, static_cast<int>(y + w)}, {d.minor_tick_length, static_cast<int>(y - w)}, d);
    }
    for (int64_t j = -1; j < 50; ++j) {
        const double y = value_to_pixel(major_tick(j).value);
        if (y > rows) {
            break;
        }
        const int w = d.major_tick_width / 2;
        fill(image, {0, static_cast<int>(y + w)}, {d.major_tick_length, static_cast<int>(y - w)}, d);
    }
    std::vector<AxisLabel> labels = vertical_labels(image.cols, image.rows, d, taken);
    for (const AxisLabel &label : labels) {
        d.put_text(image, label.text, {label.x, label.y});
    }
    return labels;
}

std::vector<AxisLabel> Heckbert::vertical_labels(int /*cols*/, int rows, const TickDimens &d,
                                                 const std::vector<AxisLabel> &taken) const {
    return place_labels(*this, rows, d, taken, [&](double y, const cv::Size &size) -> std::optional<cv::Point> {
        // The label is centred vertically on the tick, since its bottom sits half a text height
        // below it.
        const int bottom = static_cast<int>(size.height / 2 + y);
        if (bottom - size.height < 0 || bottom > rows) {
            return std::nullopt;
        }
        // Labels start just right of the major ticks along the left edge.
        return cv::Point(d.label_padding + d.major_tick_length, bottom);
    });
}

Heckbert fit_horizontal_ticks(double start, double end, uint64_t pixels, int kind, std::shared_ptr<TickDimens> dims) {
    // This first pass with 3 ticks serves only to measure how wide the labels are.
    Heckbert ticks(start, end, pixels, 3, kind, dims);
    const int w00 = dims->text_size("00").width;
    int widest = widest_label(ticks, *dims) + w00;
    // Worked example: 600 pixels with labels 50 wide and a "00" gap of 16 gives n = 600 / 66 = 9.
    int64_t n = widest > 0 ? static_cast<int64_t>(static_cast<double>(pixels) / widest) : 2;
    ticks = Heckbert(start, end, pixels, n, kind, dims);
    // The first test counts the gap of "00" twice, the ones inside the loop once. Two ticks are the fewest drawn.
    if (n >= 2 && spacing(ticks) - widest < w00) {
        // The labels are measured again on each pass, because a new step can change their text and
        // width.
        do {
            n -= 1;
            ticks = Heckbert(start, end, pixels, n, kind, dims);
            widest = widest_label(ticks, *dims);
        } while (n > 2 && spacing(ticks) - widest < w00);
    }
    return ticks;
}

Heckbert fit_vertical_ticks(double start, double end, uint64_t pixels, int kind, std::shared_ptr<TickDimens> dims) {
    // The height is held at least 1 so the division never divides by zero.
    const auto h5 = static_cast<uint64_t>(std::max(1, dims->text_size("5").height));
    // Integer division: 400 pixels with text 12 high gives 33 / 2 = 16 ticks. A result below 2 is
    // raised to 2 by the constructor.
    const auto n = static_cast<int64_t>((pixels / h5) / 2);
    return Heckbert(start, end, pixels, n, kind, std::move(dims));
}

} // namespace zelvane
