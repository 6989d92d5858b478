// Geometry of the file-bounds plot.
#include "zelvane/server/app/catalogue/file_bounds_view.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace zelvane {
namespace {

// Upper bound on the ticks per axis, so that a tiny step against a huge range cannot grow the
// vector without limit.
constexpr int MAX_TICKS = 1000;

// Rounds a positive raw step to 1, 2, 5 or 10 times its power of ten. For example, raw 0.037 gives
// magnitude 0.01 and norm 3.7, so the factor is 5 and the step 0.05. Raw 140 gives magnitude 100
// and norm 1.4, so the step is 100. A raw of zero or below has no finite logarithm, which is why
// callers check the range with usable first.
double nice_step(double raw) {
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double factor = norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0;
    return factor * magnitude;
}

// A NaN bound fails both the isfinite and the comparison tests. So does a zero or inverted span or
// a target of 0, and each of these gives no ticks.
bool usable(const AxisRange &range, int target) {
    return target > 0 && std::isfinite(range.min) && std::isfinite(range.max) && range.max > range.min;
}

// Every multiple k·step from the first at or above min to the last at or below max. For example,
// range 0.3..1.1 with step 0.25 gives k = 2..4, which are 0.5, 0.75 and 1.0.
std::vector<double> tick_values(const AxisRange &range, double step) {
    std::vector<double> values;
    // A tick that lies on an edge stays in despite rounding in the division.
    const double first = std::ceil(range.min / step - 1e-9);
    const double last = std::floor(range.max / step + 1e-9);
    for (double k = first; k <= last && values.size() < MAX_TICKS; k += 1.0) {
        values.push_back(k * step);
    }
    return values;
}

// Floors to a whole second, so -0.5 becomes -1. Empty text when gmtime_r fails, or when strftime's
// output does not fit the 64-character buffer (it then returns 0).
std::string utc_text(double seconds, const char *format) {
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts{};
    if (gmtime_r(&whole, &parts) == nullptr) {
        return {};
    }
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

// A unit span for no extent, one around a single value, else 2 % on either side.
AxisRange with_margin(AxisRange r) {
    // Also catches NaN bounds and the INFINITY/-INFINITY start that fit keeps when no point was
    // finite; all of these give 0..1.
    if (!(r.max >= r.min)) {
        return AxisRange{0.0, 1.0};
    }
    if (r.max == r.min) {
        return AxisRange{r.min - 0.5, r.max + 0.5};
    }
    // Example: 100..200 has a span of 100, so the margin is 2 and the result is 98..202.
    const double margin = 0.02 * r.span();
    return AxisRange{r.min - margin, r.max + margin};
}

// Keeps the anchor at the same fraction of the range. Range 0..10 about 2 with factor 0.5 becomes
// 1..6, and 2 stays one fifth of the way across.
void scale_about(AxisRange &range, double anchor, double factor) {
    range.min = anchor - (anchor - range.min) * factor;
    range.max = anchor + (range.max - anchor) * factor;
}

} // namespace

// The order of the checks is the priority: a chosen file shows as selected even when it was also
// prepared before or downloaded.
FileBoundsColor fill_color_of(const OpenDataArchiveFile &file) {
    if (file.in_next_collection) {
        return FileBoundsColor::SELECTED;
    }
    if (file.previous_job) {
        return FileBoundsColor::PREVIOUS_JOB;
    }
    if (file.downloaded) {
        return FileBoundsColor::DOWNLOADED;
    }
    return file.allowed ? FileBoundsColor::UNSELECTED : FileBoundsColor::NOT_ALLOWED;
}

// A linear scan over the whole set; nullptr when no rectangle holds the point.
std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet &files, double freq_mhz, double time_s) {
    for (const auto &f : files) {
        if (f->outline_freqs[0] <= freq_mhz && freq_mhz <= f->outline_freqs[2] && f->outline_times[0] <= time_s &&
            time_s <= f->outline_times[1]) {
            return f;
        }
    }
    return nullptr;
}

std::vector<AxisTick> linear_ticks(const AxisRange &range, int target) {
    std::vector<AxisTick> ticks;
    if (!usable(range, target)) {
        return ticks;
    }
    const double step = nice_step(range.span() / target);
    // Decimals are the negated floor of the step's log10: step 0.05 gives 2 and step 100 gives 0.
    // The 1e-9 keeps a log10 that lands just below an integer, such as that of 0.1, from adding an
    // extra decimal.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    for (const double v : tick_values(range, step)) {
        const double shown = std::abs(v) < step * 1e-6 ? 0.0 : v; // no "-0"
        ticks.push_back({v, fmt::format("{:.{}f}", shown, decimals)});
    }
    return ticks;
}

std::vector<AxisTick> utc_ticks(const AxisRange &range, int target) {
    std::vector<AxisTick> ticks;
    if (!usable(range, target)) {
        return ticks;
    }
    // Candidate steps in seconds, in ascending order, from one second up to 604800.
    static constexpr double STEPS[] = {1,   2,    5,    10,   15,    30,    60,    120,   300,    600,
                                       900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};
    const double raw = range.span() / target;
    // Below one second per tick: a decimal step, with 1 to 6 fractional digits appended after the
    // whole-second text. With step 0.2 the decimals are 1, so v = 10.4 formats its fraction as
    // "0.4" and the label ends in ".4".
    if (raw < 1.0) {
        const double step = nice_step(raw);
        const int decimals = std::min(6, std::max(1, static_cast<int>(-std::floor(std::log10(step) + 1e-9))));
        for (const double v : tick_values(range, step)) {
            const double fraction = v - std::floor(v);
            const std::string digits = fmt::format("{:.{}f}", fraction, decimals);
            ticks.push_back({v, utc_text(v, "%Y-%m-%d %H:%M:%S") + digits.substr(digits.find('.'))});
        }
        return ticks;
    }
    double step = 0.0;
    // The smallest candidate at least as large as the raw step. For example, a span of 3600 s with
    // target 5 gives raw 720, so the step is 900.
    for (const double s : STEPS) {
        if (s >= raw) {
            step = s;
            break;
        }
    }
    // Beyond the largest candidate, a nice step counted in days. Raw 1,000,000 s is about 11.57
    // days, which gives norm 1.157 and so 10 days (864000 s).
    if (step == 0.0) {
        step = 86400.0 * nice_step(raw / 86400.0);
    }
    const char *format = step >= 86400.0 ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
    for (const double v : tick_values(range, step)) {
        ticks.push_back({v, utc_text(v, format)});
    }
    return ticks;
}

// At least one pixel each way, so that freq_at, time_at and pan never divide by zero.
void FileBoundsView::set_size(double width, double height) {
    width_ = std::max(1.0, width);
    height_ = std::max(1.0, height);
}

// Linear map with freq.min at x = 0 and freq.max at the right edge.
double FileBoundsView::x_of(double freq_mhz) const {
    return (freq_mhz - freq.min) / freq.span() * width_;
}

// Grows with time, so later times are drawn lower.
double FileBoundsView::y_of(double time_s) const {
    return (time_s - time.min) / time.span() * height_;
}

// The inverse of x_of; time_at below is the inverse of y_of.
double FileBoundsView::freq_at(double x) const {
    return freq.min + x / width_ * freq.span();
}

double FileBoundsView::time_at(double y) const {
    return time.min + y / height_ * time.span();
}

// Only outline points whose frequency and time are both finite count. With none, the ranges stay
// inverted and with_margin turns them into 0..1.
void FileBoundsView::fit(const ODAFileSet &files) {
    AxisRange f{INFINITY, -INFINITY};
    AxisRange t{INFINITY, -INFINITY};
    for (const auto &file : files) {
        for (int i = 0; i < 5; ++i) {
            if (std::isfinite(file->outline_freqs[i]) && std::isfinite(file->outline_times[i])) {
                f.min = std::min(f.min, file->outline_freqs[i]);
                f.max = std::max(f.max, file->outline_freqs[i]);
                t.min = std::min(t.min, file->outline_times[i]);
                t.max = std::max(t.max, file->outline_times[i]);
            }
        }
    }
    freq = with_margin(f);
    time = with_margin(t);
}

// A finite but inverted extent is still accepted and becomes 0..1.
bool FileBoundsView::fit(AxisRange freq_extent, AxisRange time_extent) {
    const auto finite = [](const AxisRange &r) { return std::isfinite(r.min) && std::isfinite(r.max); };
    if (!finite(freq_extent) || !finite(time_extent)) {
        return false;
    }
    freq = with_margin(freq_extent);
    time = with_margin(time_extent);
    return true;
}

// The value under the pixel is taken first and used as the anchor, so it stays under the cursor
// after scaling.
void FileBoundsView::zoom_freq(double x, double factor) {
    scale_about(freq, freq_at(x), factor);
}

void FileBoundsView::zoom_time(double y, double factor) {
    scale_about(time, time_at(y), factor);
}

// Subtracting makes the content follow the drag. With width 200, a frequency span of 10 and dx 50,
// df is 2.5, so 0..10 becomes -2.5..7.5.
void FileBoundsView::pan(double dx, double dy) {
    const double df = dx / width_ * freq.span();
    const double dt = dy / height_ * time.span();
    freq.min -= df;
    freq.max -= df;
    time.min -= dt;
    time.max -= dt;
}

void FileBoundsView::zoom_to_box(double x0, double y0, double x1, double y1) {
    constexpr double MIN_BOX = 4.0;
    // Ignores boxes under 4 pixels on a side, so a plain click or a slight drag does not collapse
    // the view.
    if (std::abs(x1 - x0) < MIN_BOX || std::abs(y1 - y0) < MIN_BOX) {
        return;
    }
    // min and max order the corners, so the box may be dragged in any direction.
    const AxisRange f{freq_at(std::min(x0, x1)), freq_at(std::max(x0, x1))};
    const AxisRange t{time_at(std::min(y0, y1)), time_at(std::max(y0, y1))};
    freq = f;
    time = t;
}

void visible_file_runs(const std::vector<std::shared_ptr<OpenDataArchiveFile>> &files, const FileBoundsView &view,
                       FileRuns &out) {
    // Minimum pixel distance between kept separators, measured from the last kept edge.
    constexpr float MIN_SEPARATOR_GAP = 2.0f;
    out.runs.clear();
    out.separators.clear();
    bool open = false;
    FileRuns::Run run{};
    long run_left = 0;
    long run_right = 0;
    float last_edge = 0.0f;
    // Ends the open run, recording where its separators stop; a no-op when no run is open.
    const auto close = [&] {
        if (open) {
            run.separators_end = out.separators.size();
            out.runs.push_back(run);
            open = false;
        }
    };
    for (const auto &file : files) {
        const auto &fr = file->outline_freqs;
        const auto &tm = file->outline_times;
        // Skips files whose closed rectangle misses the view. A skipped file does not close the
        // open run, so visible files on either side of it can still merge.
        if (!(fr[2] >= view.freq.min && fr[0] <= view.freq.max && tm[1] >= view.time.min && tm[0] <= view.time.max)) {
            continue;
        }
        // Clamped to a little beyond the area, so that far zooms stay in float range.
        const auto clamp_x = [&](double v) { return static_cast<float>(std::clamp(v, -2.0, view.width() + 2.0)); };
        const auto clamp_y = [&](double v) { return static_cast<float>(std::clamp(v, -2.0, view.height() + 2.0)); };
        const float x0 = clamp_x(view.x_of(fr[0]));
        const float x1 = clamp_x(view.x_of(fr[2]));
        const float y0 = clamp_y(view.y_of(tm[0]));
        const float y1 = clamp_y(view.y_of(tm[1]));
        const FileBoundsColor color = fill_color_of(*file);
        // Bands are compared by rounded pixel columns, so files whose edges differ by a fraction
        // of a pixel count as one band.
        const long left = std::lround(x0);
        const long right = std::lround(x1);
        // Merges only same columns and same colour, with a top no more than 1 pixel below the
        // run's bottom and not above its top. For a run at y 10..20, a file starting at 20.8 joins
        // and one starting at 21.5 opens a new run.
        if (open && left == run_left && right == run_right && color == run.color && y0 <= run.y1 + 1.0f &&
            y0 >= run.y0) {
            // last_edge starts at the run's top, so the first separator, too, must lie 2 pixels
            // below it.
            if (y0 - last_edge >= MIN_SEPARATOR_GAP) {
                out.separators.push_back(y0);
                last_edge = y0;
            }
            // max, so that a shorter overlapping file does not shrink the run.
            run.y1 = std::max(run.y1, y1);
            continue;
        }
        close();
        // A new run's separators begin at the current end of the list; close fills in where they
        // end.
        run = {x0, y0, x1, y1, color, out.separators.size(), 0};
        run_left = left;
        run_right = right;
        last_edge = y0;
        open = true;
    }
    close();
}

} // namespace zelvane
