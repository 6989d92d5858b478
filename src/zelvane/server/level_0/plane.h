// The level-0 tile grid of one window: places batches of spectrum rows into the tiles of the current time row.
#pragma once

#include "zelvane/server/level_0/beside_task.h"
#include "zelvane_plugins/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class Tile0;
class Tile0Writer;
struct GuppiToSpectrum;
class OrderedParallelRunner;

// Holds the tiles of one time row (those of the window, or every tile a batch touches when no window is set).
// Saved tiles are kept for reuse, so after the first rows of a window no tile images are allocated.
// Used by one thread; with fill_beside a batch that stays inside the row is filled in while that thread goes on, and
// every other call first waits for that fill (and throws its failure).
class Plane {
public:
    // Throws "gridT <= 0! {}" or "gridF <= 0! {}".
    Plane(std::shared_ptr<Tile0Writer> writer, const PrecTime &gridSec, double gridHz, uint64_t tileHeight,
          uint64_t tileWidth);
    ~Plane();
    Plane(const Plane &) = delete;
    Plane &operator=(const Plane &) = delete;

    // Only frequency tiles first .. first + count - 1 are filled; a count of 0 accepts every tile.
    void set_active_tiles(int64_t first, uint64_t count);
    void set_time_index(int64_t ti);
    // The pool on which addSpectrum fills the tiles of a batch at once; without one they are filled on the caller.
    void set_workers(std::shared_ptr<OrderedParallelRunner> pool);
    // With a pool that has threads: addSpectrum of a batch that lies inside the current time row and every tile's
    // band returns PLACED at once and fills the tiles from a copy of the rows beside the caller, so that the next
    // spectra are made meanwhile. The tiles are the same either way.
    void set_fill_beside(bool on) { fillBeside = on; }

    // Places the first `rows` rows of the spectrum maker's current batch into the tiles they overlap, from its lower
    // edge up to `bandwidth` above it (0: the batch's own width). Returns a SpectrumPlacement code: NEXT_TIME_ROW
    // alone (nothing placed) when the batch starts on a later row's boundary, TOO_LATE or TOO_EARLY when it lies in
    // another row, otherwise the or of the tiles' codes.
    int addSpectrum(const std::shared_ptr<GuppiToSpectrum> &spectra, uint64_t rows, double bandwidth = 0);

    // Writes the tiles of the current row in rising frequency and widens the power range by theirs.
    void save_tiles();
    // As save_tiles, but the writer encodes and writes the tiles in the background once it has quantised them, so
    // that the tiles can be recycled at once; Tile0Writer::finish_tiles waits for the writing.
    void save_tiles_in_background();
    // Moves the current row's tiles to the spare queue.
    void recycle_tiles();

    std::pair<double, double> get_power_range() const { return {minPower, maxPower}; }
    bool has_data() const { return hasData; }
    int64_t time_index() const { return currentTimeIndex; }
    const std::map<int64_t, std::shared_ptr<Tile0>> &current_tiles();
    size_t spare_tile_count() const { return spareTiles.size(); }
    // Waits for a fill made beside the caller; throws its failure.
    void finish_filling();

private:
    void save_row(bool in_background);
    // Fills the tiles of `placing` with their part of the rows on the workers; the or of their codes. Clears
    // `placing`; throws the first failure.
    int fill(const cv::Mat &power_rows, const cv::Mat &coverage_rows, const PrecTime &start, double low,
             double duration, double bandwidth);
    // PLACED when every tile being placed takes the batch inside its time row and band, as its addSpectrum sees it.
    bool inside_row_and_bands(double startIdx, double endIdx, double low, double bandwidth) const;

    std::shared_ptr<Tile0Writer> tileWriter;
    std::shared_ptr<OrderedParallelRunner> workers;
    PrecTime gridSec;
    double gridHz;
    uint64_t tileHeight;
    uint64_t tileWidth;
    double minPower;
    double maxPower;
    std::shared_ptr<spdlog::logger> logger;
    std::map<int64_t, std::shared_ptr<Tile0>> tiles;
    std::deque<std::shared_ptr<Tile0>> spareTiles;
    // The tiles of the batch being placed.
    std::vector<std::shared_ptr<Tile0>> placing;
    std::vector<int64_t> resetting; // per tile placed: its new fi when it is new to the row, else NOT_RESET
    static constexpr int64_t NOT_RESET = INT64_MIN;
    uint64_t windowCount = 0;
    int64_t windowFirst = 0;
    int64_t windowLast = 0;
    int64_t currentTimeIndex = 0;
    bool hasData = false;
    bool fillBeside = false;
    cv::Mat fillRows; // the rows of the batch being filled beside the caller
    // Declared last: a fill in flight ends before the tiles and rows it reads go.
    BesideTask filling;
};

} // namespace zelvane
