// Where a batch of spectrum rows lies against a tile or a time row, for spectrogram and IQ tiles alike.
#pragma once

#include <cstdint>

namespace spdlog {
class logger;
}

namespace zelvane {

// Result codes of placing a batch; several of one call are combined by bitwise or.
enum SpectrumPlacement : int {
    PLACED = 0,
    NEXT_TIME_ROW = 1, // the batch reaches into the next time row
    TOO_LATE = 2,      // the batch starts in a later time row
    TOO_FAR_LEFT = 4,  // the batch lies wholly below the tile's frequencies
    TOO_FAR_RIGHT = 8, // the batch lies wholly above them
    TOO_EARLY = 16,    // the batch ends in an earlier time row
};

// Where a batch spanning grid positions [start_index, end_index) lies against the time row `row` being filled:
// PLACED when it reaches into the row, else NEXT_TIME_ROW (starts on the next row's edge), TOO_LATE or TOO_EARLY,
// logging the outcome.
int time_row_placement(double start_index, double end_index, int64_t row, spdlog::logger &logger);

// Where a batch lies against the tile of time row `ti` and frequencies [freq_lo, freq_hi]: TOO_LATE, TOO_FAR_LEFT,
// TOO_FAR_RIGHT or TOO_EARLY (checked in that order and logged) when the tile takes nothing of it, else
// NEXT_TIME_ROW when it reaches beyond the tile's row, else PLACED. The batch spans the grid positions
// [start_index, end_index) (counted from the tile grid's origin) and the frequencies [low, low + bandwidth].
int tile_placement(int64_t ti, double freq_lo, double freq_hi, double start_index, double end_index, double low,
                   double bandwidth, spdlog::logger &logger);

// The batch columns under a tile: from `first` (the column holding the tile's lower edge, or 0) to `last` (the column
// just above its upper edge, or the batch's last). `none` when the tile starts inside the batch's last bin, which a
// tile reaching beyond the batch never takes.
struct TileColumns {
    bool none = false;
    int first = 0;
    int last = 0;
};

// From the tile's lower and upper edges in batch columns (`first_column`, `end_column`, fractional) and the batch's
// column count. Throws "scol_W_d < 0" for a tile whose upper edge lies below the batch.
TileColumns tile_columns(double first_column, double end_column, int columns, spdlog::logger &logger);

} // namespace zelvane
