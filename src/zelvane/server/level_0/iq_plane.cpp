// The IQ tile grid of one window.
#include "zelvane/server/level_0/iq_plane.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/iq_tile_writer.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile_buffers.h"
#include "zelvane/server/level_0/tile_pool.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace zelvane {
namespace {

// The largest batch copied to be placed beside the caller: the copy is not in the stage's memory budget, and the
// batches of long spectra (hundreds of MB) are placed on the caller instead.
constexpr size_t FILL_BESIDE_MAX_BYTES = size_t{64} << 20;

} // namespace

IQPlane::IQPlane(std::shared_ptr<IQTileWriter> writer, const PrecTime &gridDuration, double gridWidth,
                 uint64_t tileHeight, uint64_t tileWidth, int64_t nfft, bool ascending)
    : writer(std::move(writer)), gridDuration(gridDuration), gridWidth(gridWidth), tileHeight(tileHeight),
      tileWidth(tileWidth), nfft(nfft), ascending(ascending), logger(get_logger("IQPlane")) {
    // The grid cell sizes are divisors later: the time index, maxFreqInd and every tile's pixel
    // scale come from them, so a zero or negative cell is rejected before any tile is made.
    if (gridDuration.to_double() <= 0)
        throw std::runtime_error(fmt::format("gridT <= 0! {}", gridDuration.to_string()));
    if (gridWidth <= 0)
        throw std::runtime_error(fmt::format("gridF <= 0! {}", gridWidth));
}

IQPlane::~IQPlane() {
    logger->debug("IQPlane destructor");
}

void IQPlane::finish_filling() {
    // A batch is only handed to `filling` when it ends inside the current row, so any code other
    // than PLACED means it did not land as expected and is raised as an error. When finish gives
    // no result, nothing is checked.
    if (const auto result = filling.finish(); result && *result != PLACED)
        throw std::runtime_error(fmt::format("IQ tiles of a batch inside their row returned {}", *result));
}

void IQPlane::set_active_channels(const PrecTime &base_time, uint64_t first, uint64_t count, double channel_bandwidth,
                                  double band_low, double active_low, double active_high) {
    // The pending placing reads channelPlanes, channelMasks and baseTime, which are cleared or
    // replaced below, so it must end first.
    finish_filling();
    if (unsaved)
        throw std::runtime_error("Cannot change active channels with unsaved data");
    // Every tile of the old channels goes to the spares, so the new channels start with empty
    // maps.
    recycle_tiles();
    baseTime = base_time;
    activeLow = active_low;
    activeHigh = active_high;
    channelBands.clear();
    channelPlanes.clear();
    channelMasks.clear();
    // Each channel gets a band of its own. For example, with count 3 and ascending false, d = 0
    // gives slot 2, so channel `first` takes [band_low + 2bw, band_low + 3bw) and the last channel
    // takes the lowest band.
    for (uint64_t d = 0; d < count; ++d) {
        const auto k = static_cast<int64_t>(first + d);
        const double slot = static_cast<double>(ascending ? d : count - 1 - d);
        channelBands[k] = {band_low + slot * channel_bandwidth, band_low + (slot + 1) * channel_bandwidth};
        // An empty map is made for every channel, so save_row visits each one and logs the
        // channels that got no tiles.
        tiles[k].clear();
    }
    ti = 0;
    // This is the highest fi a channel may hold. For example, 2.93 MHz channels on a 1 MHz grid
    // give 2, so only fi 0..2 are placed, even when `span` reaches further.
    maxFreqInd = static_cast<int64_t>(std::trunc(channel_bandwidth / gridWidth));
}

void IQPlane::set_front_end_setting(int64_t new_fes) {
    // The pending fill reads fes, through setRegion, so fes only changes once that fill is done.
    finish_filling();
    fes = new_fes;
}

void IQPlane::set_workers(std::shared_ptr<OrderedParallelRunner> pool) {
    finish_filling();
    workers = std::move(pool);
}

void IQPlane::advance_time_index() {
    // setRegion in the pending fill uses ti, so ti is moved only after that fill.
    finish_filling();
    ++ti;
}

void IQPlane::set_time_index(const PrecTime &time) {
    finish_filling();
    // Truncation is toward zero. For example, a time 2.5 cells after baseTime gives row 2, and a
    // time 0.5 cells before it also gives row 0.
    ti = static_cast<int64_t>(std::trunc(((time - baseTime) / gridDuration).to_double()));
}

int IQPlane::addSpectrum(const std::shared_ptr<GuppiToSpectrum> &spectra, uint64_t rows, double span) {
    // Batches are placed strictly in order.
    finish_filling();
    // With no rows or no channels there is nothing to place, and the batch counts as placed.
    if (rows == 0 || channelBands.empty())
        return PLACED;
    const double duration = static_cast<double>(rows) * spectra->row_seconds;
    const PrecTime start = spectra->start_time();
    // q and s are the batch's start and end in grid rows. For example, a start 1.2 cells after
    // baseTime with 0.5 cells of rows gives q = 1.2 and s = 1.7. Any code other than PLACED from
    // time_row_placement is returned before any tile is touched.
    const double q = ((start - baseTime) / gridDuration).to_double();
    const double s = ((start + duration - baseTime) / gridDuration).to_double();
    if (const int outside = time_row_placement(q, s, ti, *logger); outside != PLACED)
        return outside;

    const auto &iq_rows = spectra->iq_rows;
    const auto channels = static_cast<int64_t>(channelBands.size());
    for (const cv::Mat &pol : iq_rows) {
        // Every polarisation must hold at least `rows` rows and all channels side by side, because
        // split_channels cuts columns position * nfft onward without checking.
        if (pol.empty() || pol.rows < static_cast<int>(rows) || pol.cols < channels * nfft)
            throw std::runtime_error(
                fmt::format("The batch's IQ rows ({} x {}) do not hold {} rows of {} channels of {}", pol.rows,
                            pol.cols, rows, channels, nfft));
    }
    logger->debug("creating {} tmpTileIQ", iq_rows.size());
    scratchPlanes.resize(iq_rows.size());
    logger->debug("Splitting spectrum into {} channels of size {} x {}", channels, nfft, rows);

    int result = PLACED;
    for (const auto &[k, band] : channelBands) {
        const auto [low, high] = band;
        logger->trace("Channel {}-{} Hz", low, high);
        auto &channel_tiles = tiles[k];
        // Tiles are made for fi while fi * gridWidth < extent. For example, an extent of 2.93e6 Hz
        // on a 1e6 Hz grid gives fi 0, 1 and 2.
        const double extent = span == 0 ? high - low : span;
        for (int64_t i = 0; static_cast<double>(i) * gridWidth < extent; ++i) {
            if (i > maxFreqInd) {
                logger->debug("freqInd {} > maxFreqInd {}", i, maxFreqInd);
                break;
            }
            const double tile_low = low + static_cast<double>(i) * gridWidth;
            // Both comparisons are strict, so a tile whose edge only touches the active range is
            // still placed.
            if (tile_low > activeHigh || tile_low + gridWidth < activeLow) {
                logger->trace("freqInd {} does not overlap activeFreqRange", i);
                continue;
            }
            logger->trace("freqInd {} overlaps activeFreqRange", i);
            // A fresh tile is given its region below, on the worker that fills it.
            bool fresh = false;
            const std::shared_ptr<IQTile> tile = take_tile(
                channel_tiles, i, spareTiles,
                [&] {
                    return std::make_shared<IQTile>(gridDuration, gridWidth, tileHeight, tileWidth, iq_rows.size(),
                                                    logger);
                },
                fresh);
            // A tile taken from the row's map must carry the key it is stored under. A mismatch
            // means the map and the tile disagree, and placing would write to the wrong cell.
            if (!fresh && tile->fi != i)
                throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi, i));
            if (!fresh && tile->ci != k)
                throw std::runtime_error(fmt::format("Tile channel ind mismatch! {} vs {}", tile->ci, k));
            // region_fi is set only for a fresh tile, so setRegion, and with it the clearing, runs
            // once per tile and row, on the worker that fills it.
            placing.push_back({tile, k, low, high - low, fresh ? i : NOT_SET});
            unsaved = true;
        }
    }

    // These are the bytes a copy of the batch would take. For example, 100 rows of two planes of
    // 4096 CV_32FC2 columns (8 bytes each), plus a mask of 4096 one-byte columns, give 100 *
    // (65536 + 4096) = 6,963,200 bytes, well under the 64 MiB limit.
    const size_t copy_bytes = rows * (iq_rows.size() * iq_rows[0].cols * iq_rows[0].elemSize() +
                                      spectra->mask_rows.cols * spectra->mask_rows.elemSize());
    // trunc(s) == ti means the batch ends inside the current row. For example, s = 1.7 with ti = 1
    // qualifies, while s = 2.3 does not, and that batch is placed on the caller.
    if (fillBeside && workers && workers->workers() > 0 && !placing.empty() &&
        static_cast<int64_t>(std::trunc(s)) == ti && copy_bytes <= FILL_BESIDE_MAX_BYTES) {
        // The batch ends inside the row, so every tile takes it whole (PLACED). The caller goes on to make the next
        // batch into the same rows, so the placing reads a copy of its own, made by all threads.
        for (size_t p = 0; p < iq_rows.size(); ++p)
            create_for_overwrite(fillPlanes[p], static_cast<int>(rows), iq_rows[p].cols, iq_rows[p].type());
        create_for_overwrite(fillMask, static_cast<int>(rows), spectra->mask_rows.cols, spectra->mask_rows.type());
        const size_t sources = iq_rows.size() + 1;
        // Each work item is one row of one source. For example, with 2 planes and 100 rows there
        // are 300 items: item 150 is plane 1, row 50, and item 250 is the mask, row 50.
        workers->for_each(sources * rows, [&](size_t item) {
            const size_t source = item / rows;
            const int r = static_cast<int>(item % rows);
            const cv::Mat &from = source < iq_rows.size() ? iq_rows[source] : spectra->mask_rows;
            cv::Mat &to = source < iq_rows.size() ? fillPlanes[source] : fillMask;
            std::memcpy(to.ptr(r), from.ptr(r), to.cols * to.elemSize());
        });
        // The views point into the copies, so the caller may overwrite its own rows while the fill
        // runs.
        split_channels(fillPlanes, fillMask, rows);
        // start and duration are captured by value because this call's locals are gone by the time
        // the fill runs. Its result is checked by the next finish_filling.
        filling.start([this, start, duration] { return fill(start, duration); });
        return PLACED;
    }
    // On the caller the views point straight into the batch's rows, and the fill ends before this
    // returns.
    split_channels(iq_rows, spectra->mask_rows, rows);
    return result | fill(start, duration);
}

void IQPlane::split_channels(const std::array<cv::Mat, 2> &planes, const cv::Mat &mask, uint64_t rows) {
    const int64_t smallest = channelBands.begin()->first;
    const int64_t largest = channelBands.rbegin()->first;
    for (const auto &[k, band] : channelBands) {
        // Column order follows frequency in both orders. For example, channels 10..12 with nfft
        // 1024, descending: channel 12 reads columns 0..1023 and channel 10 reads 2048..3071,
        // matching the bands set_active_channels gave them.
        const int64_t position = ascending ? k - smallest : largest - k;
        const cv::Rect rect(static_cast<int>(position * nfft), 0, static_cast<int>(nfft), static_cast<int>(rows));
        auto &views = channelPlanes[k];
        views.resize(planes.size());
        for (size_t p = 0; p < planes.size(); ++p)
            views[p] = planes[p](rect);
        channelMasks[k] = mask(rect);
    }
}

int IQPlane::fill(const PrecTime &start, double duration) {
    // Each tile takes its channel's part of the batch on its own, so the tiles are filled in parallel and their
    // results combined as one after the other would be. Each thread warps through scratch of its own, so that the
    // scratch does not grow with the window.
    const size_t planes = channelPlanes.empty() ? 0 : channelPlanes.begin()->second.size();
    // Each item writes only its own slot of results and failures, so the threads share no output.
    std::vector<int> results(placing.size(), PLACED);
    std::vector<std::exception_ptr> failures(placing.size());
    const auto place = [&](size_t item) {
        const Placement &p = placing[item];
        // The scratch lives as long as its thread and is reused by every batch that thread fills.
        thread_local ScratchSet scratch;
        scratch.planes.resize(planes);
        try {
            if (p.region_fi != NOT_SET)
                p.tile->setRegion(ti, p.region_fi, fes, p.channel, baseTime, p.low);
            results[item] = p.tile->addSpectrum(channelPlanes.at(p.channel), channelMasks.at(p.channel), scratch.planes,
                                                scratch.mask, start, p.low, duration, p.bandwidth);
        } catch (...) {
            failures[item] = std::current_exception();
        }
    };
    if (workers)
        workers->for_each(placing.size(), place);
    else
        for (size_t i = 0; i < placing.size(); ++i)
            place(i);
    // placing is emptied before any rethrow, so the next batch does not place these tiles again.
    placing.clear();
    int result = PLACED;
    for (size_t i = 0; i < results.size(); ++i) {
        // Failures are rethrown in item order, so the error raised is the one a serial run would
        // meet first.
        if (failures[i])
            std::rethrow_exception(failures[i]);
        result |= results[i];
    }
    return result;
}

void IQPlane::save_tiles() {
    save_row(false);
}

void IQPlane::save_tiles_in_background() {
    save_row(true);
}

void IQPlane::save_row(bool in_background) {
    // The tiles must hold the whole row before the writer quantises them.
    finish_filling();
    // The writer encodes several tiles at once and writes them channel by channel in rising fi.
    std::vector<std::shared_ptr<IQTile>> row;
    // The outer map is ordered by channel and each inner map by fi, so the row goes out channel by
    // channel in rising fi.
    for (const auto &[k, channel_tiles] : tiles) {
        if (channel_tiles.empty()) {
            logger->debug("Channel {}: no tiles to save", k);
            continue;
        }
        logger->debug("Channel {}: Saving tiles {} to {}", k, channel_tiles.begin()->first,
                      channel_tiles.rbegin()->first);
        for (const auto &[i, tile] : channel_tiles)
            row.push_back(tile);
    }
    if (in_background)
        writer->begin_tiles(row);
    else
        writer->writeTiles(row);
    // The tiles stay in `tiles` after saving, and recycle_tiles moves them to the spares.
    unsaved = false;
}

void IQPlane::recycle_tiles() {
    finish_filling();
    // The spares are handed to take_tile by later batches. Their old contents stay until setRegion
    // clears them.
    for (auto &[k, channel_tiles] : tiles)
        for (auto &[i, tile] : channel_tiles)
            spareTiles.push_back(std::move(tile));
    tiles.clear();
    unsaved = false;
}

} // namespace zelvane
