// Spans and texts of a tile slice.
#include "zelvane/client/frontend/view/slice.h"

#include <fmt/format.h>

namespace zelvane {

// The shift is done on int64 before the conversion to double. For example, ti_min 3 at tz 2 starts
// at 12 grid steps, that is 12 * grid_sec.
double Slice::time_start_sec(double grid_sec) const {
    return static_cast<double>(ti_min << tz) * grid_sec;
}

double Slice::time_end_sec(double grid_sec) const {
    // The end is exclusive, one tile past ti_max. For example, ti_max 5 at tz 2 ends at 24 grid
    // steps.
    return static_cast<double>((ti_max + 1) << tz) * grid_sec;
}

double Slice::freq_start_hz(double grid_hz) const {
    return static_cast<double>(fi_min << fz) * grid_hz;
}

double Slice::freq_end_hz(double grid_hz) const {
    return static_cast<double>((fi_max + 1) << fz) * grid_hz;
}

// All four comparisons are closed, so bounds that fall exactly on a tile edge still count as
// covered.
bool Slice::covers(const zelvane_plugins::PortalBounds &bounds, double grid_sec, double grid_hz) const {
    return time_start_sec(grid_sec) <= bounds.time.min && time_end_sec(grid_sec) >= bounds.time.max &&
           freq_start_hz(grid_hz) <= bounds.freq.min && freq_end_hz(grid_hz) >= bounds.freq.max;
}

std::string Slice::to_string() const {
    return fmt::format("Freq: {}-{} @ {}. Time: {}-{} @ {}", fi_min, fi_max, fz, ti_min, ti_max, tz);
}

std::string Slice::to_iq_string() const {
    return fmt::format("Freq: {}-{} @ fes {} channel {}. Time: {}-{}", fi_min, fi_max, tz, fz, ti_min, ti_max);
}

} // namespace zelvane
