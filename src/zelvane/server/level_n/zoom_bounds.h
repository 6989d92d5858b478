// The zoom levels one batch of the pyramid stage spans, as the planner chooses them and the checkpoint keeps them.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// Levels (tz, fz) with tz_min <= tz <= tz_max and fz_min <= fz <= fz_max. The top level (tz_max, fz_max) holds the
// piles' top tiles, the bottom level (tz_min, fz_min) the tiles a pile starts from.
struct ZoomBounds {
    int64_t tz_min = 0;
    int64_t tz_max = 0;
    int64_t fz_min = 0;
    int64_t fz_max = 0;

    // "tz=[{}, {}] fz=[{}, {}]"
    std::string to_string() const;

    bool operator==(const ZoomBounds &) const = default;
};

} // namespace zelvane
