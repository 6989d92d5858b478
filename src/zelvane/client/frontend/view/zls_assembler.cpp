// The tile assembler's worker (zoom choice, tile fetch, decode) and its two readers (display, extraction).
#include "zelvane/client/frontend/view/zls_assembler.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/display_area_rendering.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/zls_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;
using zelvane_plugins::Range;

// Moves a range inside the extent without changing its width; a range wider than the extent becomes the extent.
void fit_range(Range &range, const Range &extent) {
    // The width test comes first, so a range wider than the extent is replaced by it even when it
    // already overlaps. Otherwise the range is shifted. For example, 90..110 in extent 0..100
    // moves by 10 to 80..100.
    if (range.max - range.min > extent.max - extent.min) {
        range = extent;
    } else if (range.min < extent.min) {
        const double shift = extent.min - range.min;
        range.min += shift;
        range.max += shift;
    } else if (range.max > extent.max) {
        const double shift = range.max - extent.max;
        range.min -= shift;
        range.max -= shift;
    }
}

void shift_range(Range &range, double shift) {
    range.min += shift;
    range.max += shift;
}

// A NaN never equals itself: such bounds would look new to the worker on every turn and be assembled over and over.
bool finite(const PortalBounds &b) {
    // All six values are checked, power included, so a NaN in power alone also rejects the bounds.
    for (const double v : {b.time.min, b.time.max, b.freq.min, b.freq.max, b.power.min, b.power.max}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// floor sends negative values to the lower tile, so -0.5 at span 1 gives index -1. The 9e15 limit
// keeps the index inside int64 and below 2^53, where doubles still hold every integer exactly. A
// span of zero gives an infinite or NaN index and throws here.
int64_t tile_index_of(double value, double span) {
    const double index = std::floor(value / span);
    if (!std::isfinite(index) || std::fabs(index) > 9.0e15) {
        throw std::runtime_error(fmt::format("No tile index for {} at a tile span of {}", value, span));
    }
    return static_cast<int64_t>(index);
}

// One tile's outcome, reported on the worker after all tiles are in.
struct TileOutcome {
    // The default SKIPPED stays on every entry the fetch loop never reached after a stop. Such an
    // entry counts as neither placed nor failed, but its tile is still cleared.
    enum Kind { PLACED, MISSING, FAILED, SKIPPED } kind = SKIPPED;
    std::string text;
};

} // namespace

// The worker thread starts last, after every member and the time direction from reload_config are
// set, since the worker reads them at once.
ZLSAssembler::ZLSAssembler(std::shared_ptr<BaseBackendClient> backend, const std::string &id, cv::Size display_size,
                           const std::string &name, std::shared_ptr<const ConfigStruct> config)
    : logger(get_child_logger("ZLSAssembler", name)), backend_client(std::move(backend)),
      collection(backend_client->get_loaded_collection(id)), tile_index(backend_client->get_zls_metadata(id)),
      plane_buffer(std::make_shared<PlaneBuffer>(collection->metadata->tileSize.width,
                                                 collection->metadata->tileSize.height, name)),
      collect_id(id), spec_size(display_size), warp_matrix(2, 3, CV_64F, cv::Scalar(0)) {
    logger->debug("constructor");
    reload_config(std::move(config));
    worker = std::thread([this] { assemble_plane_worker(); });
}

// The worker is stopped and joined before the plane buffer, tile index, collection and backend are
// released, because the worker uses all of them.
ZLSAssembler::~ZLSAssembler() {
    logger->debug("~ZLSAssembler");
    request_stop();
    if (worker.joinable()) {
        worker.join();
        logger->debug("~ZLSAssembler: Assemble plane thread joined!");
    }
    plane_buffer.reset();
    logger->debug("~ZLSAssembler: plane_buffer released");
    tile_index.reset();
    collection.reset();
    backend_client.reset();
    logger->debug("~ZLSAssembler: backend_client released");
}

// The bounds are adjusted outside the lock. Only the store into pending and the wake-up of the
// worker happen under request_mutex.
PortalBounds ZLSAssembler::request_portal_bounds(const PortalBounds &bounds) {
    logger->debug("request_portal_bounds");
    PortalBounds adjusted = adjust_bounds(bounds, *collection->metadata);
    {
        std::lock_guard lock(request_mutex);
        // Non-finite bounds leave pending unchanged, and the caller gets the last accepted bounds
        // instead of its own.
        if (!finite(adjusted)) {
            // Nothing can be assembled for it; the caller goes on with the bounds asked for last.
            logger->error("request_portal_bounds: Bounds {} are not finite, keeping {}", adjusted.to_string(),
                          pending.to_string());
            return pending;
        }
        pending = adjusted;
        request_cv.notify_all();
    }
    // This comparison only chooses the log message; the adjusted bounds are returned either way.
    if (adjusted == bounds) {
        logger->debug("request_portal_bounds: Bounds are already adjusted to {}", adjusted.to_string());
    } else {
        logger->debug("request_portal_bounds: Adjusted bounds to {}", adjusted.to_string());
    }
    return adjusted;
}

// new_content is raised only when the size really changes, so repeating the same size every frame
// forces no new warp.
void ZLSAssembler::set_display_size(int width, int height) {
    std::lock_guard lock(display_mutex);
    if (spec_size != cv::Size(width, height)) {
        spec_size = cv::Size(width, height);
        new_content = true;
    }
}

// A null config falls back to the current snapshot. Only the time direction is taken from it,
// under display_mutex because the worker and the warps read it.
void ZLSAssembler::reload_config(std::shared_ptr<const ConfigStruct> config) {
    logger->debug("Reloading config");
    if (!config) {
        config = Config::snapshot();
    }
    std::lock_guard lock(display_mutex);
    time_direction = config->client_portal_time_direction;
}

// valid is cleared first, so every early return leaves the area marked invalid. Unlike
// extract_when_available, this does not check whether the active plane covers the bounds; it warps
// whatever plane is newest.
void ZLSAssembler::request_display_area(const PortalBounds &bounds, DisplayArea &area) {
    area.valid = false;
    {
        std::lock_guard lock(display_mutex);
        if (spec_size.width <= 0 || spec_size.height <= 0) {
            logger->warn("request_display_area: Display size is not set");
            return;
        }
        area.resize(spec_size);
    }
    auto plane = plane_buffer->get_active_plane();
    if (!plane) {
        logger->debug("request_display_area: Unable to get active plane");
        return;
    }
    PlaneContent *content = plane->lock_and_get_immutable_content();
    if (content == nullptr) {
        logger->warn("request_display_area: Unable to lock plane buffer");
        return;
    }
    const bool warped = warp_locked(bounds, *content, area, "request_display_area");
    // The content lock is released whether or not the warp worked.
    plane->unlock_content();
    if (warped) {
        area.valid = true;
        area.bounds = bounds;
    }
}

// The caller holds the plane's content lock; display_mutex is taken after it here, so spec_size,
// time_direction, kernel and warp_matrix stay consistent for the whole warp. The size is checked
// again because it may have changed since the area was resized. Warp errors are logged and turned
// into false.
bool ZLSAssembler::warp_locked(const PortalBounds &bounds, PlaneContent &content, DisplayArea &area, const char *who) {
    std::lock_guard lock(display_mutex);
    if (spec_size.width <= 0 || spec_size.height <= 0) {
        logger->warn("{}: Display size is not set", who);
        return false;
    }
    try {
        calc_warp_matrix(bounds, content);
        apply_warp(content, area);
        // The flag is cleared only after a successful warp, so a failed warp leaves fresh content
        // still marked as unseen.
        new_content = false;
        return true;
    } catch (const std::exception &e) {
        logger->error("{}: Unable to apply warp matrix: {}", who, e.what());
        return false;
    }
}

// The method loops until the active plane covers the bounds or the deadline passes, asking the
// worker for the bounds whenever no plane or only a plane for other bounds is found. Each turn
// then waits for one more finished assembly.
bool ZLSAssembler::extract_when_available(const PortalBounds &bounds, DisplayArea &area,
                                          std::chrono::milliseconds timeout) {
    area.valid = false;
    if (!finite(bounds)) {
        logger->warn("extract_when_available: Bounds {} are not finite", bounds.to_string());
        return false;
    }
    {
        std::lock_guard lock(display_mutex);
        if (spec_size.width <= 0 || spec_size.height <= 0) {
            logger->warn("extract_when_available: spectrum size is not set");
            return false;
        }
        area.resize(spec_size);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto &metadata = *collection->metadata;
    for (;;) {
        // Taken before looking, so that an assembly ending in between still counts as news.
        const uint64_t seen = status().completed;
        auto plane = plane_buffer->get_active_plane();
        if (!plane) {
            // Nothing assembled yet: ask for these bounds (a no-op when they are what is being assembled).
            logger->debug("extract_when_available: Unable to get active plane");
            request_portal_bounds(bounds);
        } else if (PlaneContent *content = plane->lock_and_get_immutable_content(); content == nullptr) {
            logger->warn("extract_when_available: Unable to lock buffer");
        } else if (content->slice.covers(bounds, metadata.gridSec, metadata.gridHz)) {
            const bool warped = warp_locked(bounds, *content, area, "extract_when_available");
            plane->unlock_content();
            if (warped) {
                area.valid = true;
                area.bounds = bounds;
            }
            // When the warp fails, the method returns false at once instead of waiting for another
            // plane.
            return warped;
        } else {
            logger->warn("extract_when_available: buffer is not for requested bounds. Re-requesting.");
            plane->unlock_content();
            request_portal_bounds(bounds);
        }
        // The time left is measured against the one deadline, so repeated re-requests never extend
        // the total wait. For example, a 500 ms timeout whose first turn waits 300 ms leaves 200
        // ms for the second turn.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_for_completion(seen, left)) {
            logger->warn("extract_when_available: no plane for {} before the time-out or stop", bounds.to_string());
            return false;
        }
    }
}

// The wait ends when stop is set or a completion newer than `seen` has been counted. A stop makes
// the result false even if an assembly also finished. At timeout, wait_for returns the predicate,
// so a completion that came just in time still counts.
bool ZLSAssembler::wait_for_completion(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(completion_mutex);
    return completion_cv.wait_for(lock, timeout, [&] { return stop || last.completed > seen; }) && !stop;
}

// A copy of the status is taken under completion_mutex, so the counter and the texts belong to one
// assembly.
AssemblyStatus ZLSAssembler::status() const {
    std::lock_guard lock(completion_mutex);
    return last;
}

// stop is set and request_cv notified under request_mutex, so a worker blocked in wait_for_request
// wakes and sees it. The in-progress plane is aborted at the same time. The completion waiters are
// then woken under completion_mutex, so that wait_for_completion returns without waiting for its
// timeout.
void ZLSAssembler::request_stop() {
    logger->debug("request_stop");
    {
        std::lock_guard lock(request_mutex);
        stop = true;
        plane_buffer->abort_in_progress_plane();
        request_cv.notify_all();
    }
    std::lock_guard lock(completion_mutex);
    completion_cv.notify_all();
}

void ZLSAssembler::join() {
    logger->debug("join");
    if (worker.joinable()) {
        worker.join();
    }
}

// Time and frequency are fitted into the collection's extent. Power is only kept from leaving the
// extent by more than a 10% margin and is never resized. With extent -100..0 dB, t is 10: a
// request of -130..-120 (width 10, not below t) shifts by 30 to -100..-90; -95..-93 stays as it
// is; -105..-103 shifts by 5 to -100..-98.
PortalBounds ZLSAssembler::adjust_bounds(const PortalBounds &requested, const ZLCMetadata &metadata) {
    PortalBounds adjusted(requested);
    const auto &extent = metadata.bounds;
    fit_range(adjusted.time, extent.time);
    fit_range(adjusted.freq, extent.freq);

    auto &power = adjusted.power;
    const double t = 0.1 * (extent.power.max - extent.power.min);
    const double width = power.max - power.min;
    if (power.max < extent.power.min + t) {
        if (width >= t) {
            shift_range(power, extent.power.min + t - power.max);
        } else if (power.min < extent.power.min) {
            shift_range(power, extent.power.min - power.min);
        }
    } else if (power.min > extent.power.max - t) {
        if (width >= t) {
            shift_range(power, extent.power.max - t - power.min);
        } else if (power.max > extent.power.max) {
            shift_range(power, extent.power.max - power.max);
        }
    }
    return adjusted;
}

// n is the number of tiles across the display, at least 1. The level is log2 of the grid steps
// that one tile must span. For example, a 1 s span on 1000 pixels with 256-pixel tiles gives n =
// ceil(3.9) = 4, and at a 0.001 s grid log2(1 / 4 / 0.001) = log2(250) = 7.97, which rounds to
// zoom 8.
int ZLSAssembler::calc_zoom_level(const Range &range, double grid_span, int display_pixels, int tile_pixels,
                                  int64_t min_zoom, int64_t max_zoom) {
    const double across = std::ceil(static_cast<double>(display_pixels) / static_cast<double>(tile_pixels));
    // A display size of zero or less gives 0 or a negative count, and a tile size of zero gives an
    // infinite one; each case falls back to one tile.
    const int64_t n = std::max<int64_t>(std::isfinite(across) ? static_cast<int64_t>(across) : 1, 1);
    const double level = std::log2((range.max - range.min) / static_cast<double>(n) / grid_span);
    // An empty or reversed span, or a grid of zero, has no level: a bad description, not a reason to crash.
    if (!std::isfinite(level)) {
        throw std::runtime_error("Zoom out of range");
    }
    // The clamp to +-1000 keeps llround within its range. The later limit of 62 keeps 1 << z
    // inside int64 where the caller shifts by it.
    int64_t z = std::llround(std::clamp(level, -1000.0, 1000.0));
    z = std::max(z, min_zoom);
    z = std::min(z, max_zoom);
    if (z < 0 || z > 62) {
        throw std::runtime_error("Zoom out of range");
    }
    return static_cast<int>(z);
}

// Every pass either finds no new request or records a completion, including for an exception, so
// callers waiting in wait_for_completion always learn that the request ended.
void ZLSAssembler::assemble_plane_worker() {
    logger->debug("assemble_plane_worker");
    while (!stop) {
        if (!wait_for_request()) {
            continue;
        }
        logger->debug("assemble_plane_worker: Assembling plane for bounds {}", current.to_string());
        try {
            assemble_plane();
        } catch (const std::exception &e) {
            // Nothing was taken from the plane buffer yet: the view keeps its last plane and shows the error.
            logger->error("assemble_plane: {}", e.what());
            AssemblyStatus failed;
            failed.error_text = e.what();
            finish_assembly(failed);
        }
    }
}

// The deadline is fixed before the loop, so spurious wake-ups do not stretch the wait beyond 100
// ms. After the wait, the worker checks stop again. A new request is taken by copying pending into
// current, which is what later marks it as handled.
bool ZLSAssembler::wait_for_request() {
    std::unique_lock lock(request_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (pending == current && !stop) {
        logger->trace("wait_for_request: Waiting for request");
        if (request_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            logger->trace("wait_for_request: Timed out waiting for request");
            break;
        }
    }
    if (!stop && !(pending == current)) {
        current = pending;
        return true;
    }
    logger->trace("wait_for_request: No new request");
    return false;
}

void ZLSAssembler::assemble_plane() {
    logger->debug("assemble_plane");
    const ZLCMetadata &m = *collection->metadata;
    PortalBounds requested;
    {
        std::lock_guard lock(request_mutex);
        requested = current;
    }
    // Each axis is fitted again against the metadata. A warning is logged only if the result
    // differs from the request.
    const PortalBounds a = adjust_bounds(requested, m);
    if (a.differs(requested)) {
        logger->warn("assemble_plane: Adjusted bounds to {}", a.to_string());
    }

    Slice slice;
    {
        std::lock_guard lock(display_mutex);
        // Time pixels are matched against the tile height and frequency pixels against the tile
        // width, whichever screen axis each quantity runs along.
        const bool vertical = is_vertical(time_direction);
        const int time_pixels = vertical ? spec_size.height : spec_size.width;
        const int freq_pixels = vertical ? spec_size.width : spec_size.height;
        const int tz = calc_zoom_level(a.time, m.gridSec, time_pixels, m.tileSize.height, 0, m.maxTimeZoom);
        const int fz = calc_zoom_level(a.freq, m.gridHz, freq_pixels, m.tileSize.width, 0, m.maxFreqZoom);
        // st and sf are the seconds and Hz one tile spans at the chosen zoom. For example, tz 3 at
        // a 0.01 s grid gives 0.08 s tiles, and time 1.0..2.0 becomes tiles floor(12.5) = 12 to
        // floor(25) = 25. A max that falls exactly on a tile edge adds one more tile.
        const double st = static_cast<double>(int64_t{1} << tz) * m.gridSec;
        const double sf = static_cast<double>(int64_t{1} << fz) * m.gridHz;
        slice = Slice({tile_index_of(a.time.min, st), tile_index_of(a.time.max, st)},
                      {tile_index_of(a.freq.min, sf), tile_index_of(a.freq.max, sf)}, static_cast<uint8_t>(tz),
                      static_cast<uint8_t>(fz));
        logger->debug("Bounds = {}. Display={}x{}. Tile={}x{}. Grid={} Hz x {} Sec. Max Zoom={} F x {} T",
                      a.to_string(), spec_size.width, spec_size.height, m.tileSize.width, m.tileSize.height, m.gridHz,
                      m.gridSec, m.maxFreqZoom, m.maxTimeZoom);
        logger->debug("Slice = {}", slice.to_string());
    }
    // A reversed range gives zero or negative counts here. The pixel product is taken in double so
    // that it cannot overflow before it is compared with MAX_VIEW_PIXELS.
    const int64_t rows = slice.ti_max - slice.ti_min + 1;
    const int64_t columns = slice.fi_max - slice.fi_min + 1;
    const double pixels = static_cast<double>(rows) * static_cast<double>(columns) * m.tileSize.width *
                          static_cast<double>(m.tileSize.height);
    if (rows <= 0 || columns <= 0 || m.tileSize.width <= 0 || m.tileSize.height <= 0 ||
        pixels > static_cast<double>(MAX_VIEW_PIXELS)) {
        throw std::runtime_error(fmt::format("A view of {} x {} tiles of {} x {} pixels is beyond the {} pixels one "
                                             "view may hold ({})",
                                             rows, columns, m.tileSize.width, m.tileSize.height, MAX_VIEW_PIXELS,
                                             slice.to_string()));
    }

    // The newest plane already holds exactly these tiles, all of them sound (a pan within its tiles): the reader
    // only has to warp it for the new bounds.
    if (last_whole_slice && *last_whole_slice == slice) {
        logger->debug("assemble_plane: Plane for {} is already assembled", slice.to_string());
        // The previous status is reported again, tile counts and error included. finish_assembly
        // still advances the completion counter, so waiters wake, and new_content asks the reader
        // to warp for the new bounds.
        AssemblyStatus same = status();
        new_content = true;
        finish_assembly(same);
        return;
    }
    // The slice is forgotten before any fetch, so an exception below can never leave a match for a
    // plane that was not fully built.
    last_whole_slice.reset();

    auto plane = plane_buffer->get_in_progress_plane();
    if (!plane) {
        logger->warn("assemble_plane: Unable to get in progress buffer");
        // Even without a plane, an empty status is recorded, so waiters are not left until their
        // timeout.
        finish_assembly({});
        return;
    }
    PlaneContent *content = plane->lock_and_get_mutable_content();
    if (content == nullptr) {
        throw std::runtime_error("assemble_plane: Unable to lock_and_get_mutable_content");
    }
    AssemblyStatus result;
    result.slice = slice;
    // Errors while filling are caught here rather than in the worker, so the locked in-progress
    // plane is still committed below.
    try {
        fill_plane(*content, slice, result);
        logger->debug("assemble_plane: Assembled plane for bounds {}", a.to_string());
    } catch (const std::exception &e) {
        logger->error("assemble_plane: {}", e.what());
        result.error_text = e.what();
        // Tiles not reached were neither placed nor cleared: nothing of this plane is to be shown as data.
        content->mask.setTo(0);
    }
    // Committed whatever happened, so that the buffer's cycle goes on.
    plane_buffer->commit_in_progress_plane(PlaneState::COMPLETE);
    // A slice is remembered only when nothing failed and no stop cut the fetch short. Tiles absent
    // from the index count in tiles_missing, not tiles_failed, so a slice with gaps in the index
    // can still be remembered.
    if (result.error_text.empty() && result.tiles_failed == 0 && !stop) {
        last_whole_slice = slice;
    }
    new_content = true;
    finish_assembly(result);
    {
        std::lock_guard lock(request_mutex);
        request_cv.notify_all();
    }
    logger->debug("assemble_plane: done");
}

// The work runs in three phases: a serial index lookup, a parallel fetch and decode, and a serial
// pass that rebuilds the cache, clears the tiles not placed and counts outcomes. Only the parallel
// phase runs on several threads.
void ZLSAssembler::fill_plane(PlaneContent &content, const Slice &slice, AssemblyStatus &result) {
    // Every tile's rectangle is either placed below or cleared, so the mosaic is not cleared as a whole first.
    content.set_slice(slice, false);
    // Only tiles found in the index become records. Tiles missing from the index are cleared at
    // once and never fetched.
    std::vector<std::shared_ptr<ZelMetadatum>> records;
    for (int64_t ti = slice.ti_min; ti <= slice.ti_max; ++ti) {
        for (int64_t fi = slice.fi_min; fi <= slice.fi_max; ++fi) {
            auto key = std::make_shared<ZelMetadatum>(ti, fi, slice.tz, slice.fz);
            auto found = tile_index->find(key);
            if (found == tile_index->end()) {
                logger->debug("Could not find metadatum for index {}", key->key_text());
                ++result.tiles_missing;
                content.clear_tile(ti, fi);
                continue;
            }
            logger->trace("Found metadatum for index {}", (*found)->to_string());
            records.push_back(*found);
        }
    }

    // Each record has its own outcome and decoded slot at the same position, so each thread writes
    // only the slots of its own range and needs no lock.
    std::vector<TileOutcome> outcomes(records.size());
    std::vector<DecodedTile> decoded(records.size());
    auto place = [&](const cv::Range &range) {
        // Each thread keeps its own byte buffer for all the tiles it fetches.
        thread_local std::vector<uint8_t> bytes;
        // A tile read waiting on a server gives up once the view closes.
        const CancelScope closing(stop);
        for (int i = range.start; i < range.end; ++i) {
            // On stop, the rest of this range is left SKIPPED; those tiles are cleared later.
            if (stop) {
                return;
            }
            const ZelMetadatum &record = *records[static_cast<size_t>(i)];
            TileOutcome &outcome = outcomes[static_cast<size_t>(i)];
            DecodedTile &kept = decoded[static_cast<size_t>(i)];
            try {
                // Read-only lookups: the map changes only after all threads are done.
                const auto cached = decoded_tiles.find({record.ti, record.fi, record.tz, record.fz});
                if (cached != decoded_tiles.end()) {
                    const DecodedTile &tile = cached->second;
                    content.place_decoded(record.ti, record.fi, tile.grey, tile.mask, tile.scale, tile.offset);
                    // The cached tile is copied into this view's slot so that it survives the
                    // cache being rebuilt below.
                    kept = tile;
                    outcome = {TileOutcome::PLACED, {}};
                    continue;
                }
                bytes.clear();
                backend_client->get_zls(collect_id, records[static_cast<size_t>(i)], bytes);
                // Empty bytes count as a failed tile with a message, unlike a tile missing from
                // the index.
                if (bytes.empty()) {
                    outcome = {TileOutcome::MISSING,
                               fmt::format("Unable to obtain data for tile {}", record.key_text())};
                    continue;
                }
                // The backend hands out only bytes that passed its record and key checks.
                const ZLSTile &tile = *GetZLSTile(bytes.data());
                // Decoded straight into the images the next view may place again.
                content.set_zls_data(tile, kept.grey, kept.mask);
                kept.scale = tile.scale();
                kept.offset = tile.offset();
                outcome = {TileOutcome::PLACED, {}};
            } catch (const std::exception &e) {
                outcome = {TileOutcome::FAILED, e.what()};
            }
        }
    };
    // The stripe count equals the record count, so OpenCV may split the work down to one tile per
    // stripe. With no records, the range is empty and nothing runs.
    cv::parallel_for_(cv::Range(0, static_cast<int>(records.size())), place, static_cast<double>(records.size()));

    // Only what this view placed is kept: the cache never outgrows one view, and a tile that failed is fetched
    // again next time.
    decoded_tiles.clear();
    for (size_t i = 0; i < records.size(); ++i) {
        const ZelMetadatum &record = *records[i];
        if (outcomes[i].kind == TileOutcome::PLACED) {
            decoded_tiles[{record.ti, record.fi, record.tz, record.fz}] = std::move(decoded[i]);
        } else {
            // Every tile not placed is cleared, including those skipped by a stop, so no stale
            // pixels from an earlier view remain in its rectangle.
            content.clear_tile(record.ti, record.fi);
        }
    }

    // Reported in tile order, whatever order the threads finished in.
    for (const TileOutcome &outcome : outcomes) {
        switch (outcome.kind) {
        case TileOutcome::PLACED:
            ++result.tiles_placed;
            break;
        case TileOutcome::MISSING:
            ++result.tiles_failed;
            logger->warn("{}", outcome.text);
            break;
        case TileOutcome::FAILED:
            ++result.tiles_failed;
            logger->error("assemble_plane: {}", outcome.text);
            break;
        case TileOutcome::SKIPPED:
            break;
        }
        // The first failure in tile order becomes the error text, unless an earlier error was
        // already set.
        if (outcome.kind == TileOutcome::MISSING || outcome.kind == TileOutcome::FAILED) {
            if (result.error_text.empty()) {
                result.error_text = outcome.text;
            }
        }
    }
}

// The counter continues from the previous status, not from the result passed in. For example, if
// last.completed is 4, the new status gets 5 whatever the result held, and every waiter is woken
// to compare against its `seen`.
void ZLSAssembler::finish_assembly(const AssemblyStatus &result) {
    std::lock_guard lock(completion_mutex);
    const uint64_t completed = last.completed + 1;
    last = result;
    last.completed = completed;
    completion_cv.notify_all();
}

// The slice's full tile span, in seconds and Hz, and the plane's pixel size are set against the
// requested bounds and the display size. The kernel and matrix that apply_warp then uses are
// handed in with them. This runs under display_mutex from warp_locked.
void ZLSAssembler::calc_warp_matrix(const PortalBounds &bounds, const PlaneContent &content) {
    const auto &m = *collection->metadata;
    const Slice &slice = content.slice;
    logger->trace("calc_warp_matrix: bounds = dict(freq=dict(min={}, max={}), time=dict(min={}, max={}))",
                  bounds.freq.min, bounds.freq.max, bounds.time.min, bounds.time.max);
    logger->trace("calc_warp_matrix: slice = dict(freq=dict(min={}, max={}), time=dict(min={}, max={}))",
                  slice.freq_start_hz(m.gridHz), slice.freq_end_hz(m.gridHz), slice.time_start_sec(m.gridSec),
                  slice.time_end_sec(m.gridSec));
    logger->trace("calc_warp_matrix: spec_size = dict(width={}, height={})", spec_size.width, spec_size.height);
    logger->trace("calc_warp_matrix: content_size = dict(width={}, height={})", content.spectrum.cols,
                  content.spectrum.rows);
    calc_warp({slice.time_start_sec(m.gridSec), slice.time_end_sec(m.gridSec)},
              {slice.freq_start_hz(m.gridHz), slice.freq_end_hz(m.gridHz)}, content.spectrum.size(),
              {bounds.time.min, bounds.time.max}, {bounds.freq.min, bounds.freq.max}, spec_size, time_direction, kernel,
              warp_matrix);
}

void ZLSAssembler::apply_warp(PlaneContent &content, DisplayArea &area) {
    // The maximum over the pixels that share a display pixel, so that a narrow strong signal survives a zoom out.
    const bool dilate = kernel.rows > 1 || kernel.cols > 1;
    // The dilated image is kept in the content and redone only when the kernel size changes. For
    // example, a 3 x 1 kernel after a 1 x 1 kernel dilates once, and later frames at the same zoom
    // reuse the result.
    if (dilate && content.dilated_with != kernel.size()) {
        cv::dilate(content.spectrum, content.dilated, kernel);
        content.dilated_with = kernel.size();
    }
    // Nearest-neighbour sampling keeps the original sample values without blending them. Pixels
    // outside the plane become 0.
    cv::warpAffine(dilate ? content.dilated : content.spectrum, area.spectrum, warp_matrix, spec_size,
                   cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    // The mask goes through the same matrix, so its valid pixels line up with the spectrum. The
    // outside is 0, which marks it as holding no data.
    cv::warpAffine(content.mask, area.mask, warp_matrix, spec_size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
}

} // namespace zelvane
