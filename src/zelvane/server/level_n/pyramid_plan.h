// Planning of the pyramid stage: the zoom limits, the parent tiles to make, and their grouping into batches of piles
// that fit the memory budget.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/level_n/zoom_bounds.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// The level-0 index ranges of a tile set; without level-0 tiles the minima hold the largest and the maxima the
// smallest 64-bit value.
struct Level0Range {
    int64_t time_min = std::numeric_limits<int64_t>::max();
    int64_t time_max = std::numeric_limits<int64_t>::min();
    int64_t freq_min = std::numeric_limits<int64_t>::max();
    int64_t freq_max = std::numeric_limits<int64_t>::min();
};

// Over the tiles with tz = fz = 0.
Level0Range find_level0_range(const ZelMetadatumSet &tiles, const std::shared_ptr<spdlog::logger> &logger);

// The highest zoom at which the level-0 index range [a, b] still spans at least three tiles (b / 2^z - a / 2^z >= 2),
// so that the top level of an axis shows three or four tiles; 0 when the range spans at most two tiles or is empty
// (a > b). Indices are halved by rounding down, negative ones included.
int64_t max_zoom(int64_t a, int64_t b, const std::shared_ptr<spdlog::logger> &logger);

// Every tile of every level (tz, fz) other than (0, 0), up to the zoom limits, that has content (a child with content;
// a level-0 tile has content when it exists) and is not in `existing`. A tile with tz >= 1 has the time children
// (2 ti, fi) and (2 ti + 1, fi) one time zoom below; one with tz = 0 the frequency children (ti, 2 fi) and
// (ti, 2 fi + 1) one frequency zoom below.
std::shared_ptr<ZelMetadatumSet> build_to_generate(const ZelMetadatumSet &existing, int64_t max_time_zoom,
                                                   int64_t max_freq_zoom,
                                                   const std::shared_ptr<spdlog::logger> &logger);

// Tiles of one full pile of the batch, bottom level included: (2^(dt+1) - 1) x (2^(df+1) - 1) with the spans dt and
// df, in 64-bit arithmetic with shift counts taken modulo 64 (so an absurd span gives 0).
uint64_t pile_size(const ZoomBounds &batch);

// Chooses the next batch from the tiles still to make (not empty) and returns its pile size. The bottom level is one
// step below the lowest remaining level on each axis; the top starts at the highest remaining levels and the larger
// span (frequency on equal spans) shrinks until a pile fits `max_tiles_per_chunk`. When the shrinking leaves no
// remaining tile in the top level, such a batch could never make a tile, so the batch becomes the lowest remaining
// level over the level it is made from (3 tiles a pile, even where the budget holds fewer). Throws
// "Impossible condition" for a pile size of 0.
uint64_t choose_batch(ZoomBounds &batch, const ZelMetadatumSet &remaining, uint64_t max_tiles_per_chunk,
                      const std::shared_ptr<spdlog::logger> &logger);

// The tiles of `remaining` at the batch's top level, in key order.
std::shared_ptr<ZelMetadatumSet> find_top_tiles(const ZoomBounds &batch, const ZelMetadatumSet &remaining,
                                                const std::shared_ptr<spdlog::logger> &logger);

} // namespace zelvane
