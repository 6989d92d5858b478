// Zoom limits, the parents to make, batch choice and top tiles of the pyramid stage.
#include "zelvane/server/level_n/pyramid_plan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

// The smallest batch that always makes a tile: the lowest remaining level over the level it is made from.
ZoomBounds smallest_batch(const ZelMetadatum &first) {
    ZoomBounds batch;
    batch.tz_max = first.tz;
    batch.fz_max = first.fz;
    // A time-zoomed tile comes from the time level below at the same frequency zoom; at time zoom
    // 0 it comes from one frequency level lower. For first at (0, 3) the batch spans time zoom 0-0
    // and frequency zoom 2-3, a pile of 1 x 3 = 3 tiles.
    if (first.tz >= 1) {
        batch.tz_min = first.tz - 1;
        batch.fz_min = first.fz;
    } else {
        batch.tz_min = 0;
        batch.fz_min = std::max<int64_t>(first.fz - 1, 0);
    }
    return batch;
}

bool level_has_tiles(const ZelMetadatumSet &tiles, int64_t tz, int64_t fz) {
    // The smallest indices put the lower bound on the level's first tile; the found tile is still
    // checked to be on (tz, fz), so an empty level gives false.
    const auto key = std::make_shared<ZelMetadatum>(std::numeric_limits<int64_t>::min(),
                                                    std::numeric_limits<int64_t>::min(), tz, fz);
    const auto found = tiles.lower_bound(key);
    return found != tiles.end() && (*found)->tz == tz && (*found)->fz == fz;
}

} // namespace

Level0Range find_level0_range(const ZelMetadatumSet &tiles, const std::shared_ptr<spdlog::logger> &logger) {
    Level0Range range;
    for (const auto &tile : tiles) {
        if (tile->tz != 0 || tile->fz != 0)
            break; // the set starts with level 0
        range.time_min = std::min(range.time_min, tile->ti);
        range.time_max = std::max(range.time_max, tile->ti);
        range.freq_min = std::min(range.freq_min, tile->fi);
        range.freq_max = std::max(range.freq_max, tile->fi);
    }
    logger->debug("L0 time ind range: {} - {}", range.time_min, range.time_max);
    logger->debug("L0 freq ind range: {} - {}", range.freq_min, range.freq_max);
    return range;
}

int64_t max_zoom(int64_t a, int64_t b, const std::shared_ptr<spdlog::logger> &logger) {
    logger->debug("calculate the max zoom between {} and {}", a, b);
    // With the ends equal or adjacent nothing is left to halve, so zoom 0 is the highest.
    if (a >= b || a + 1 >= b)
        return 0;
    // Halving rounds down (an arithmetic shift), so that negative indices pair up like non-negative ones; by zoom 63
    // both ends have met, which ends the search.
    for (int i = 1; i < 64; ++i) {
        // Gives the last zoom at which the ends were still at least two indices apart. For a = 0,
        // b = 5: at i = 1, 1 >= 2 fails; at i = 2, 1 >= 1 holds, so 1. For a = -3, b = 2: -1 >= 1
        // fails, then 0 >= 0 holds, again 1.
        if ((a >> i) + 1 >= (b >> i))
            return i - 1;
    }
    return 62;
}

std::shared_ptr<ZelMetadatumSet> build_to_generate(const ZelMetadatumSet &existing, int64_t max_time_zoom,
                                                   int64_t max_freq_zoom,
                                                   const std::shared_ptr<spdlog::logger> &logger) {
    // The existing tiles are copied in so that they serve as children of the first levels; they
    // are erased at the end, leaving only the tiles to make.
    auto all = std::make_shared<ZelMetadatumSet>(existing);
    // Level by level, time zoom outer and frequency zoom inner, so that a level's children are in the set before the
    // level is filled. A parent has content exactly when one of its children is in the set.
    for (int64_t k = 0; k <= max_time_zoom; ++k) {
        for (int64_t n = 0; n <= max_freq_zoom; ++n) {
            if (k == 0 && n == 0) {
                continue;
            }
            // Time zoom k >= 1 comes from level (k - 1, n); on time zoom 0, level (0, n) comes
            // from (0, n - 1).
            const int64_t child_tz = k >= 1 ? k - 1 : 0;
            const int64_t child_fz = k >= 1 ? n : n - 1;
            const auto from = std::make_shared<ZelMetadatum>(std::numeric_limits<int64_t>::min(),
                                                             std::numeric_limits<int64_t>::min(), child_tz, child_fz);
            ZelMetadatumSet level;
            for (auto it = all->lower_bound(from); it != all->end(); ++it) {
                const auto &child = *it;
                if (child->tz != child_tz || child->fz != child_fz)
                    break;
                // Only the zoomed axis halves, rounding down: ti 4 and 5 both give 2, ti -4 and -3
                // both give -2, and the set keeps one parent per pair.
                const int64_t ti = k >= 1 ? child->ti >> 1 : child->ti;
                const int64_t fi = k >= 1 ? child->fi : child->fi >> 1;
                level.insert(std::make_shared<ZelMetadatum>(ti, fi, k, n));
            }
            for (const auto &tile : level) {
                if (!all->insert(tile).second)
                    logger->warn("Tile {} already existed in to_generate!", tile->key_text());
            }
            logger->debug("Level ({}, {}) should end up with {} tiles", k, n, level.size());
        }
    }
    for (const auto &tile : existing) {
        // Each existing tile should be erased exactly once; a miss is only logged.
        if (all->erase(tile) != 1)
            logger->warn("Tile {} not in to_generate!", tile->key_text());
    }
    return all;
}

uint64_t pile_size(const ZoomBounds &batch) {
    const uint64_t dt = static_cast<uint64_t>(batch.tz_max - batch.tz_min);
    const uint64_t df = static_cast<uint64_t>(batch.fz_max - batch.fz_min);
    // A span of dt + 1 levels halving toward the top holds 2^(dt+1) - 1 tiles. With tz 0-2 and fz
    // 1-1 that is 7 x 1 = 7. A span of 64 levels masks the shift to 0 and gives 0.
    const uint64_t across_time = (uint64_t{1} << ((dt + 1) & 63)) - 1;
    const uint64_t across_freq = (uint64_t{1} << ((df + 1) & 63)) - 1;
    return across_time * across_freq;
}

uint64_t choose_batch(ZoomBounds &batch, const ZelMetadatumSet &remaining, uint64_t max_tiles_per_chunk,
                      const std::shared_ptr<spdlog::logger> &logger) {
    if (remaining.empty())
        throw std::logic_error("DEVELOPER ERROR: choose_batch needs a tile to make");
    const ZelMetadatum &first = **remaining.begin();
    // Each axis starts one level below the first remaining tile, clamped at 0, and reaches the
    // highest remaining zoom on that axis.
    batch.tz_min = std::max<int64_t>(first.tz - 1, 0);
    batch.fz_min = std::max<int64_t>(first.fz - 1, 0);
    batch.tz_max = std::max(batch.tz_min, (*remaining.rbegin())->tz);
    batch.fz_max = batch.fz_min;
    for (const auto &tile : remaining)
        batch.fz_max = std::max(batch.fz_max, tile->fz);

    uint64_t n = 0;
    while (true) {
        n = pile_size(batch);
        if (n == 0)
            throw std::runtime_error("Impossible condition");
        if (n <= max_tiles_per_chunk)
            break;
        // The wider span shrinks, frequency on a tie. For tz 0-3 and fz 0-2 with a budget of 40:
        // 15 x 7 = 105, then tz_max 2 gives 7 x 7 = 49, then fz_max 1 gives 7 x 3 = 21, which
        // fits.
        if (batch.fz_max - batch.fz_min < batch.tz_max - batch.tz_min)
            batch.tz_max -= 1;
        else
            batch.fz_max -= 1;
    }

    if (!level_has_tiles(remaining, batch.tz_max, batch.fz_max)) {
        // Shrinking can cut the top below every remaining level; such a batch would find no top tile, and choosing it
        // again would never end.
        const ZoomBounds cut = batch;
        batch = smallest_batch(first);
        n = pile_size(batch);
        logger->debug("Batch {} has no tile to make in its top level; using {}", cut.to_string(), batch.to_string());
        // The smallest batch is kept even over budget, as no smaller one makes a tile.
        if (n > max_tiles_per_chunk) {
            logger->warn("Memory budget holds {} tiles, fewer than the {} of the smallest pile; using {}",
                         max_tiles_per_chunk, n, n);
        }
    }
    logger->debug("Using time zoom {}-{} and freq zoom {}-{} to generate up to {} tiles", batch.tz_min, batch.tz_max,
                  batch.fz_min, batch.fz_max, n);
    return n;
}

std::shared_ptr<ZelMetadatumSet> find_top_tiles(const ZoomBounds &batch, const ZelMetadatumSet &remaining,
                                                const std::shared_ptr<spdlog::logger> &logger) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t highest = std::numeric_limits<int64_t>::max();
    // The lowest and highest indices at the top level bound all of that level's tiles, so top
    // holds the remaining tiles of (tz_max, fz_max).
    const auto lower =
        remaining.lower_bound(std::make_shared<ZelMetadatum>(lowest, lowest, batch.tz_max, batch.fz_max));
    const auto upper =
        remaining.upper_bound(std::make_shared<ZelMetadatum>(highest, highest, batch.tz_max, batch.fz_max));
    auto top = std::make_shared<ZelMetadatumSet>(lower, upper);
    logger->debug("Found {} tiles in top level", top->size());
    if (lower != remaining.end())
        logger->debug("Lower bound: {}", (*lower)->key_text());
    if (upper == remaining.end())
        logger->debug("Upper bound: end");
    else
        logger->debug("Upper bound: {}", (*upper)->key_text());
    return top;
}

} // namespace zelvane
