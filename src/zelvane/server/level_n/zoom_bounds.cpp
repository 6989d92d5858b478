// Text form of a batch's zoom levels.
#include "zelvane/server/level_n/zoom_bounds.h"

#include <fmt/format.h>

namespace zelvane {

std::string ZoomBounds::to_string() const {
    return fmt::format("tz=[{}, {}] fz=[{}, {}]", tz_min, tz_max, fz_min, fz_max);
}

} // namespace zelvane
