// The placement checks shared by spectrogram and IQ tiles.
#include "zelvane/server/level_0/tile_placement.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

namespace zelvane {

// Rows are truncated toward zero. A start just above a whole row, within 1e-5, is taken as
// belonging to that next row rather than late. Example with row 4: start 5.000003 gives
// NEXT_TIME_ROW, 5.3 gives TOO_LATE, end 3.9 gives TOO_EARLY.
int time_row_placement(double start_index, double end_index, int64_t row, spdlog::logger &logger) {
    const auto first_row = static_cast<int64_t>(std::trunc(start_index));
    if (first_row > row) {
        if (start_index - static_cast<double>(first_row) < 1e-5) {
            logger.debug("Spectrum belongs in next time grid position. Return early");
            return NEXT_TIME_ROW;
        }
        logger.error("Spectrum too late");
        return TOO_LATE;
    }
    if (static_cast<int64_t>(std::trunc(end_index)) < row) {
        logger.error("Spectrum too early");
        return TOO_EARLY;
    }
    return PLACED;
}

// The frequency checks come before the end-row check. Example with ti 3: end 4.2 gives last_row 4
// > 3, so NEXT_TIME_ROW; end 3.9 gives PLACED.
int tile_placement(int64_t ti, double freq_lo, double freq_hi, double start_index, double end_index, double low,
                   double bandwidth, spdlog::logger &logger) {
    if (ti < static_cast<int64_t>(std::trunc(start_index))) {
        logger.error("spectrum too late");
        return TOO_LATE;
    }
    if (freq_lo > low + bandwidth) {
        logger.warn("spectrum too far left");
        return TOO_FAR_LEFT;
    }
    if (low > freq_hi) {
        logger.warn("spectrum too far right");
        return TOO_FAR_RIGHT;
    }
    const auto last_row = static_cast<int64_t>(std::trunc(end_index));
    if (last_row < ti) {
        logger.error("spectrum too early");
        return TOO_EARLY;
    }
    return ti < last_row ? NEXT_TIME_ROW : PLACED;
}

// A negative first column is only traced, leaving span.first as constructed. The end is clamped:
// with 100 columns, 120.5 gives 99 and 40.2 gives 41.
TileColumns tile_columns(double first_column, double end_column, int columns, spdlog::logger &logger) {
    TileColumns span;
    if (first_column < 0) {
        logger.trace("scol_0_d < 0: {}", first_column);
    } else if (first_column > columns - 1) {
        span.none = true;
        return span;
    } else {
        span.first = static_cast<int>(std::floor(first_column));
    }
    if (end_column < 0)
        throw std::runtime_error("scol_W_d < 0");
    if (end_column > columns - 1) {
        logger.trace("scol_W_d > spectrum.cols-1: {}", end_column);
        span.last = columns - 1;
    } else {
        span.last = static_cast<int>(std::ceil(end_column));
    }
    logger.trace("scol(0) = {}. scol(tileW) = {}", first_column, end_column);
    return span;
}

} // namespace zelvane
