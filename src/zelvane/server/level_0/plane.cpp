// The level-0 tile grid of one window.
#include "zelvane/server/level_0/plane.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_0/tile_buffers.h"
#include "zelvane/server/level_0/tile_pool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

namespace zelvane {

// minPower starts at the largest double and maxPower at the lowest, so the first saved row's range
// replaces both.
Plane::Plane(std::shared_ptr<Tile0Writer> writer, const PrecTime &gridSec, double gridHz, uint64_t tileHeight,
             uint64_t tileWidth)
    : tileWriter(std::move(writer)), gridSec(gridSec), gridHz(gridHz), tileHeight(tileHeight), tileWidth(tileWidth),
      minPower(std::numeric_limits<double>::max()), maxPower(std::numeric_limits<double>::lowest()),
      logger(get_logger("Stage1Plane")) {
    if (gridSec.to_double() <= 0)
        throw std::runtime_error(fmt::format("gridT <= 0! {}", gridSec.to_string()));
    if (gridHz <= 0)
        throw std::runtime_error(fmt::format("gridF <= 0! {}", gridHz));
}

Plane::~Plane() {
    logger->debug("Plane destructor");
}

void Plane::finish_filling() {
    // A background fill was only started for batches inside one row and their bands, so any result
    // other than PLACED from one is an error.
    if (const auto result = filling.finish(); result && *result != PLACED)
        throw std::runtime_error(fmt::format("Tiles of a batch inside their row and band returned {}", *result));
}

const std::map<int64_t, std::shared_ptr<Tile0>> &Plane::current_tiles() {
    finish_filling();
    return tiles;
}

void Plane::set_active_tiles(int64_t first, uint64_t count) {
    // The window decides which tiles the next batch creates, so the fill of the previous batch
    // must end first.
    finish_filling();
    windowFirst = first;
    // windowLast is inclusive: first 10 and count 4 give tiles 10 to 13. A count of 0 turns the
    // window off, as addSpectrum only filters when windowCount is non-zero.
    windowLast = first + static_cast<int64_t>(count) - 1;
    windowCount = count;
}

void Plane::set_workers(std::shared_ptr<OrderedParallelRunner> pool) {
    finish_filling();
    workers = std::move(pool);
}

void Plane::set_time_index(int64_t ti) {
    finish_filling();
    // A fresh tile is reset to currentTimeIndex inside fill, so the index may change only after a
    // fill in flight is done.
    currentTimeIndex = ti;
}

int Plane::addSpectrum(const std::shared_ptr<GuppiToSpectrum> &spectra, uint64_t rows, double bandwidth) {
    // Batches are placed strictly in order.
    finish_filling();
    if (rows == 0)
        return PLACED;
    // rowRange below takes the first `rows` rows of the batch, which must all exist.
    if (rows > static_cast<uint64_t>(spectra->spec_rows.rows))
        throw std::runtime_error(fmt::format("Cannot place {} rows of a batch of {}", rows, spectra->spec_rows.rows));
    const double duration = static_cast<double>(rows) * spectra->row_seconds;
    const cv::Mat power_rows = spectra->spec_rows.rowRange(0, static_cast<int>(rows));
    const cv::Mat coverage_rows = spectra->mask_rows.rowRange(0, static_cast<int>(rows));
    const PrecTime start = spectra->start_time();
    // Start and end in grid rows: a start of 10 s with gridSec 2 s gives 5.0.
    const double startIdx = (start / gridSec).to_double();
    const double endIdx = ((start + duration) / gridSec).to_double();
    // A batch that does not belong in the current time row returns its code before any tile is
    // taken.
    if (const int outside = time_row_placement(startIdx, endIdx, currentTimeIndex, *logger); outside != PLACED)
        return outside;

    const double low = spectra->low_freq_hz;
    // The first tile is the one holding the batch's lowest frequency: low 1.5e6 Hz with gridHz 1e6
    // gives fi 1.
    auto fi = static_cast<int64_t>(std::trunc(low / gridHz));
    logger->trace("Lowest frequency = {} Hz", low);
    // A bandwidth of 0 means the batch's own bandwidth.
    const double upper = low + (bandwidth == 0 ? spectra->bandwidth_hz : bandwidth);
    int result = PLACED;
    // A tile whose lower edge lies inside the batch's last bin gets nothing from it (that bin is never a source for
    // a tile reaching beyond the batch); making it would only write an empty tile.
    const double last_bin_low = low + spectra->bandwidth_hz * (power_rows.cols - 1) / power_rows.cols;
    const double batch_high = low + spectra->bandwidth_hz;
    for (; static_cast<double>(fi) * gridHz < upper; ++fi) {
        if (windowCount != 0 && (fi < windowFirst || fi > windowLast))
            continue;
        const double tile_low = static_cast<double>(fi) * gridHz;
        // Only tiles not yet in the map are skipped; an existing tile still takes part of the
        // batch.
        if (tile_low > last_bin_low && tile_low <= batch_high && tiles.find(fi) == tiles.end()) {
            logger->debug("Tile {} starts in the last bin of the batch; nothing to place", fi);
            continue;
        }
        // A fresh tile is reset below, on the worker that fills it.
        bool fresh = false;
        const std::shared_ptr<Tile0> tile = take_tile(
            tiles, fi, spareTiles,
            [&] { return std::make_shared<Tile0>(logger, 0, 0, gridSec, gridHz, tileHeight, tileWidth); }, fresh);
        // Only a reused tile is checked, because a fresh one gets its fi from the reset in fill.
        if (!fresh && tile->fi != fi)
            throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi, fi));
        placing.push_back(tile);
        // resetting runs parallel to placing: the fi to reset a fresh tile to, or NOT_RESET for a
        // tile that keeps its contents.
        resetting.push_back(fresh ? fi : NOT_RESET);
        hasData = true;
    }

    // The fill runs in the background only when worker threads exist, there are tiles to fill and
    // every tile lies in this batch's row and band; otherwise it runs below before returning.
    if (fillBeside && workers && workers->workers() > 0 && !placing.empty() &&
        inside_row_and_bands(startIdx, endIdx, low, spectra->bandwidth_hz)) {
        // The caller goes on to make the next batch into the same rows, so the fill reads a copy of its own.
        create_for_overwrite(fillRows, power_rows.rows, power_rows.cols, power_rows.type());
        // The copy is split by row over the pool; each row is `cols` elements of the batch's
        // element size.
        const size_t row_bytes = power_rows.cols * power_rows.elemSize();
        workers->for_each(static_cast<size_t>(power_rows.rows), [&](size_t r) {
            std::memcpy(fillRows.ptr(static_cast<int>(r)), power_rows.ptr(static_cast<int>(r)), row_bytes);
        });
        const double batch_bandwidth = spectra->bandwidth_hz;
        // The lambda reads the member fillRows, which stays untouched until finish_filling has
        // ended this fill.
        filling.start([this, coverage_rows, start, low, duration, batch_bandwidth] {
            return fill(fillRows, coverage_rows, start, low, duration, batch_bandwidth);
        });
        // PLACED is returned now; the fill's real result is checked by the next finish_filling.
        return result;
    }
    // Results are combined with bitwise OR, so a code set by any tile survives.
    return result | fill(power_rows, coverage_rows, start, low, duration, spectra->bandwidth_hz);
}

bool Plane::inside_row_and_bands(double startIdx, double endIdx, double low, double bandwidth) const {
    // Truncation gives the grid rows the batch starts and ends in: 5.2 and 5.9 both give row 5,
    // while an end of 6.1 gives row 6 and fails the test.
    const auto first_row = static_cast<int64_t>(std::trunc(startIdx));
    const auto last_row = static_cast<int64_t>(std::trunc(endIdx));
    for (size_t i = 0; i < placing.size(); ++i) {
        const bool fresh = resetting[i] != NOT_RESET;
        const int64_t ti = fresh ? currentTimeIndex : placing[i]->ti;
        const int64_t fi = fresh ? resetting[i] : placing[i]->fi;
        const double freq_lo = fresh ? static_cast<double>(fi) * gridHz : placing[i]->freqLo;
        const double freq_hi = fresh ? static_cast<double>(fi + 1) * gridHz : placing[i]->freqHi;
        // A tile qualifies only when the whole batch lies in its time row and its frequency range
        // overlaps the batch's band.
        if (ti < first_row || last_row != ti || freq_lo > low + bandwidth || low > freq_hi)
            return false;
    }
    return true;
}

int Plane::fill(const cv::Mat &power_rows, const cv::Mat &coverage_rows, const PrecTime &start, double low,
                double duration, double bandwidth) {
    // Each tile takes its part of the batch on its own, so the tiles are filled in parallel and their results
    // combined as one tile after the other would give. Each thread warps through scratch of its own: scratch per
    // tile would hold the reachable band of every tile of the window at once, hundreds of MB for long spectra.
    std::vector<int> results(placing.size(), PLACED);
    std::vector<std::exception_ptr> failures(placing.size());
    const auto place = [&](size_t item) {
        const int i = static_cast<int>(item);
        // thread_local scratch is reused by each thread across tiles and calls, so memory grows
        // with threads rather than tiles.
        thread_local cv::Mat power_scratch;
        thread_local cv::Mat mask_scratch;
        try {
            // A fresh tile is reset on the worker that fills it, keeping the reset off the caller.
            if (resetting[i] != NOT_RESET)
                placing[i]->reset(currentTimeIndex, resetting[i]);
            results[i] = placing[i]->addSpectrum(power_rows, coverage_rows, power_scratch, mask_scratch, start, low,
                                                 duration, bandwidth);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    if (workers)
        workers->for_each(placing.size(), place);
    else
        for (size_t i = 0; i < placing.size(); ++i)
            place(i);
    // Cleared before any rethrow, so the next batch starts with empty lists even after a failure.
    placing.clear();
    resetting.clear();
    int result = PLACED;
    // The failure of the lowest tile is rethrown first; otherwise the codes of all tiles are ORed.
    for (size_t i = 0; i < results.size(); ++i) {
        if (failures[i])
            std::rethrow_exception(failures[i]);
        result |= results[i];
    }
    return result;
}

void Plane::save_tiles() {
    save_row(false);
}

void Plane::save_tiles_in_background() {
    save_row(true);
}

void Plane::save_row(bool in_background) {
    // The row must be complete before it is handed to the writer.
    finish_filling();
    if (!tiles.empty())
        logger->debug("Saving tiles {} to {}", tiles.begin()->first, tiles.rbegin()->first);
    // The writer encodes several tiles at once and writes them in rising fi.
    std::vector<std::shared_ptr<Tile0>> row;
    row.reserve(tiles.size());
    // The map iterates in rising fi, the order the writer appends tiles in.
    for (const auto &[fi, tile] : tiles)
        row.push_back(tile);
    std::vector<std::pair<double, double>> ranges;
    // begin_tiles returns before the row is written in the background, writeTiles after it is
    // written; both fill `ranges`.
    if (in_background)
        tileWriter->begin_tiles(row, ranges);
    else
        tileWriter->writeTiles(row, ranges);
    // Each tile's power range widens the plane's overall minimum and maximum.
    for (const auto &[min, max] : ranges) {
        maxPower = std::max(max, maxPower);
        minPower = std::min(min, minPower);
    }
    // Tiles stay in the map after saving; only recycle_tiles moves them out.
    hasData = false;
}

void Plane::recycle_tiles() {
    finish_filling();
    // Saved tiles go to spareTiles, for take_tile to hand out again instead of allocating.
    for (auto &[fi, tile] : tiles)
        spareTiles.push_back(std::move(tile));
    tiles.clear();
    hasData = false;
}

} // namespace zelvane
