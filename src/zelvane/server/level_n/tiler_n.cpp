// The pyramid stage: construction with its budget and zoom limits, the batch loop, piles and parent tiles.
#include "zelvane/server/level_n/tiler_n.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/system_memory.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/engine/tile_key_order.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_plan.h"
#include "zelvane/server/level_n/pyramid_plan.h"
#include "zelvane/zls_tile_generated.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace zelvane {
namespace {

// Tiles of one range, end excluded.
struct TileRange {
    int64_t time_start = 0;
    int64_t time_end = 0;
    int64_t freq_start = 0;
    int64_t freq_end = 0;

    // Maps a level-0 range onto zoom (tz, fz) by shifting each bound right. Example: time 12..16
    // at tz 1 gives 6..8, two tiles. This is exact only while the bounds are multiples of 2^tz,
    // which holds for ranges made by level0_range of a tile at that zoom or above.
    TileRange at(int64_t tz, int64_t fz) const {
        return {time_start >> tz, time_end >> tz, freq_start >> fz, freq_end >> fz};
    }
    std::string to_string() const {
        return fmt::format("time({}, {}) x freq({}, {})", time_start, time_end, freq_start, freq_end);
    }
};

// The level-0 tiles under a tile.
TileRange level0_range(const ZelMetadatum &tile) {
    // A tile at zoom tz covers 2^tz level-0 steps, starting at ti * 2^tz. Example: ti 3, tz 2
    // gives time 12..16; fi 1, fz 0 gives freq 1..2.
    const int64_t t = tile.ti * (int64_t{1} << tile.tz);
    const int64_t f = tile.fi * (int64_t{1} << tile.fz);
    return {t, t + (int64_t{1} << tile.tz), f, f + (int64_t{1} << tile.fz)};
}

} // namespace

TilerN::TilerN(std::shared_ptr<ZLCMetadata> collection, const std::string &dir, float memory_gb, TilerNOptions options)
    : collection_(std::move(collection)), basename_(collection_->basename), H_(collection_->tileSize.height),
      W_(collection_->tileSize.width), logger_(get_logger("Stage3")), options_(std::move(options)) {
    namespace fs = std::filesystem;
    // Both path checks run before the writer is made, so a bad path fails here and not inside the
    // writer's file handling.
    if (!fs::exists(dir)) {
        logger_->error("Output path {} does not exist", dir);
        throw std::runtime_error(fmt::format("Output path {} does not exist", dir));
    }
    if (!fs::is_directory(fs::status(dir))) {
        logger_->error("Input path {} is not a directory", dir);
        throw std::runtime_error(fmt::format("Input path {} is not a directory", dir));
    }
    // One worker does everything on the job thread; more run beside it, which then only appends and checkpoints,
    // leaving the writing of the files to a thread of the writer's own.
    workers_ = engine_workers(options_.workers);
    // With two or more workers the job thread only appends, so appended tiles are written by the
    // writer's own thread. The writer must get this flag before it is constructed, because it
    // copies its options.
    if (workers_ >= 2)
        options_.writer.files.write_behind = true;
    writer_ = std::make_shared<TileNWriter>(dir, collection_, options_.writer);
    // existing_tiles_ starts as the level-0 records and grows as process appends parents; it is
    // what plan_pile and decode_into read from.
    existing_tiles_ = writer_->prepare();

    const Level0Range range = find_level0_range(*existing_tiles_, logger_);
    time_min_ = range.time_min;
    time_max_ = range.time_max;
    freq_min_ = range.freq_min;
    freq_max_ = range.freq_max;
    // The zoom limits come from the spread of the level-0 indices alone and do not change while
    // the pyramid is built.
    max_time_zoom_ = max_zoom(time_min_, time_max_, logger_);
    max_freq_zoom_ = max_zoom(freq_min_, freq_max_, logger_);
    logger_->debug("Max time zoom: {}. Max freq zoom: {}", max_time_zoom_, max_freq_zoom_);

    float budget = memory_gb;
    // Written as !(x > 0) so that zero, a negative value and NaN all fall back to the configured
    // limit.
    if (!(memory_gb > 0.0f)) {
        const auto config = Config::snapshot();
        const double available =
            options_.writer.available_ram_gb ? options_.writer.available_ram_gb() : available_ram_gb();
        logger_->info("Available memory: {} GB", available);
        budget = plan_memory_budget(config->server_engine_memory_limit_method, config->server_engine_memory_limit,
                                    static_cast<float>(available), logger_);
    }
    // One decoded tile costs 9 bytes a pixel: its 8-bit mask and two float32 images.
    const double tiles = static_cast<double>(budget) * 1e9 / (static_cast<double>(W_) * static_cast<double>(H_) * 9.0);
    // 18446744073709551615.0 rounds to 2^64 as a double, and casting a double at or above that to
    // uint64_t is undefined, so larger values take UINT64_MAX. Otherwise the count is never below
    // 2, also for a zero budget. Example: 4 GB of 256x256 tiles gives 4e9 / 589824, about 6781
    // tiles.
    max_tiles_per_chunk_ = tiles >= 18446744073709551615.0
                               ? UINT64_MAX
                               : std::max<uint64_t>(2, static_cast<uint64_t>(std::max(tiles, 0.0)));
    logger_->debug("Max tiles per chunk: {}", max_tiles_per_chunk_);

    // Zero threads when there is a single worker. The decode callback reads through writer_, so
    // the runner must not outlive the writer's files.
    runner_ = std::make_unique<PileRunner>(
        workers_ >= 2 ? workers_ : 0, H_, W_, max_tiles_per_chunk_,
        [this](const ZelMetadatum &record, InflatedZLS &object) { decode_into(record, object); }, stop_);
}

TilerN::~TilerN() = default;

void TilerN::decode_into(const ZelMetadatum &record, InflatedZLS &object) const {
    // Each thread reads into its own buffer.
    thread_local std::vector<uint8_t> buffer;
    // The returned tile points into this thread's buffer and stays valid only until this thread's
    // next read_tile.
    const ZLSTile *tile = writer_->read_tile(record, buffer);
    // A tile that reads back whole but is not what its record names, or does not decode, was written so before.
    const auto damaged = [&](const std::string &what) { return writer_->tile_damage(record, what); };
    // The digest check in read_tile proves only that the bytes are the ones written. These checks
    // catch a record whose stored tile carries another key.
    if (tile->ti() != record.ti)
        throw damaged("Wrong tile time");
    if (tile->fi() != record.fi)
        throw damaged("Wrong tile freq");
    if (tile->tz() != record.tz)
        throw damaged("Wrong tile time zoom");
    if (tile->fz() != record.fz)
        throw damaged("Wrong tile freq zoom");
    try {
        // Decode failures surface as runtime_error and are rethrown as damage, so the stage that
        // wrote the tile can make it again.
        inflate_tile(*tile, H_, W_, object);
    } catch (const std::runtime_error &error) {
        throw damaged(error.what());
    }
}

namespace {

// A parent tile's children: earlier time, or lower frequency, first.
std::array<std::shared_ptr<ZelMetadatum>, 2> child_keys(const ZelMetadatum &key) {
    // The time zoom is halved first; frequency is split only once tz is 0. Example: (5, 3, tz 2,
    // fz 1) gives (10, 3, 1, 1) and (11, 3, 1, 1); (5, 3, 0, 1) gives (5, 6, 0, 0) and (5, 7, 0,
    // 0). Keys at (0, 0) have no children, and the caller never passes one.
    if (key.tz >= 1)
        return {std::make_shared<ZelMetadatum>(2 * key.ti, key.fi, key.tz - 1, key.fz),
                std::make_shared<ZelMetadatum>(2 * key.ti + 1, key.fi, key.tz - 1, key.fz)};
    return {std::make_shared<ZelMetadatum>(key.ti, 2 * key.fi, 0, key.fz - 1),
            std::make_shared<ZelMetadatum>(key.ti, 2 * key.fi + 1, 0, key.fz - 1)};
}

// Piles queued beside the one being appended, at most: enough for the smallest piles to keep every worker busy.
constexpr size_t MAX_PILES_IN_FLIGHT = 64;
// Tasks planned ahead per worker: enough to keep them busy while the job thread saves a checkpoint. Planning costs
// little; the memory of the tiles is bounded when tasks start.
constexpr size_t TASKS_AHEAD_PER_WORKER = 64;

} // namespace

std::vector<PileNode> TilerN::plan_pile(const ZelMetadatum &top, const ZoomBounds &batch, ZelMetadatumSet &remaining) {
    logger_->debug("Generating pile from tile: {}", top.key_text());
    const TileRange level0 = level0_range(top);
    // bottom is the top tile's footprint at the batch's lowest zooms. Only existing tiles there
    // are decoded to seed the pile.
    const TileRange bottom = level0.at(batch.tz_min, batch.fz_min);
    logger_->debug("Inflating top tile {} with level 0={} --> level nm={}", top.key_text(), level0.to_string(),
                   bottom.to_string());

    // Decoded tiles and parents are numbered apart while planning (parents as -2 - n) and put in one list at the end:
    // the decoding first, then the parents in the order of appending.
    std::vector<PileNode> decodes;
    std::vector<PileNode> builds;
    // Maps a key to its planned index: 0 and up for decodes, -2 and below for builds.
    std::map<std::shared_ptr<ZelMetadatum>, int32_t, ZelMetadatumPtrComp> planned;
    const auto decode = [&](const std::shared_ptr<ZelMetadatum> &record) {
        planned[record] = static_cast<int32_t>(decodes.size());
        decodes.push_back(PileNode{PileNode::DECODE, record, {-1, -1}});
    };

    logger_->debug("Inflating tiles {}-{} x {}-{}", bottom.time_start, bottom.time_end, bottom.freq_start,
                   bottom.freq_end);
    for (int64_t ti = bottom.time_start; ti < bottom.time_end; ++ti) {
        for (int64_t fi = bottom.freq_start; fi < bottom.freq_end; ++fi) {
            const auto key = std::make_shared<ZelMetadatum>(ti, fi, batch.tz_min, batch.fz_min);
            const auto found = existing_tiles_->find(key);
            if (found == existing_tiles_->end()) {
                logger_->trace("No content for {}", key->key_text());
                continue;
            }
            decode(*found);
        }
    }
    logger_->debug("Inflating {} tiles", decodes.size());
    // No stored tile under this top tile at the batch bottom means there is nothing to build from,
    // so the pile is empty.
    if (decodes.empty()) {
        logger_->debug("Pile is empty. Nothing to generate.");
        return {};
    }

    // With i outer and j inner, a parent's children (i-1, j), or (0, j-1) when i is 0, are planned
    // in an earlier pass. Builds therefore always follow their planned children.
    for (int64_t i = batch.tz_min; i <= batch.tz_max; ++i) {
        for (int64_t j = batch.fz_min; j <= batch.fz_max; ++j) {
            const TileRange range = level0.at(i, j);
            logger_->debug("Generating level ({}, {}) for inds {}-{} x {}-{} = {}-{}x{}-{}@level0", i, j,
                           range.time_start, range.time_end, range.freq_start, range.freq_end, level0.time_start,
                           level0.time_end, level0.freq_start, level0.freq_end);
            // Stored bottom tiles are expected; a bottom tile still listed as remaining is
            // unexpected and is warned about below.
            const bool at_bottom = i == batch.tz_min && j == batch.fz_min;
            uint64_t count = 0;
            for (int64_t ti = range.time_start; ti < range.time_end; ++ti) {
                for (int64_t fi = range.freq_start; fi < range.freq_end; ++fi) {
                    const auto key = std::make_shared<ZelMetadatum>(ti, fi, i, j);
                    // A tile that is already stored is never rebuilt. Erasing it from remaining
                    // keeps the progress count and the no-progress check in process accurate.
                    if (existing_tiles_->count(key) != 0) {
                        if (!at_bottom)
                            logger_->trace("non-min zoom {} was already generated from a prior iteration",
                                           key->key_text());
                        if (remaining.erase(key) != 0) {
                            if (at_bottom)
                                logger_->warn("min zoom {} was listed as remaining?", key->key_text());
                            else
                                logger_->debug("Already generated {} which was remaining, but not at min zoom",
                                               key->key_text());
                        } else {
                            logger_->trace("Already generated {}, and it wasn't remaining (as expected/needed)",
                                           key->key_text());
                        }
                        continue;
                    }
                    // Level (0, 0) holds the level-0 tiles themselves, which this stage cannot
                    // make.
                    if (i == 0 && j == 0)
                        continue;
                    PileNode parent{PileNode::BUILD, key, {-1, -1}};
                    const auto children = child_keys(*key);
                    for (int c = 0; c < 2; ++c) {
                        auto found = planned.find(children[c]);
                        if (found == planned.end()) {
                            // A child that an earlier batch made on a level above this pile's bottom is read back;
                            // without it its parents would lack that half, or never be made at all.
                            const auto earlier = existing_tiles_->find(children[c]);
                            if (earlier == existing_tiles_->end())
                                continue;
                            logger_->debug("Decoding {}, made before this pile", children[c]->key_text());
                            decode(*earlier);
                            found = planned.find(children[c]);
                        }
                        parent.children[c] = found->second;
                    }
                    // A parent with neither child stored nor planned covers no data and is not
                    // made.
                    if (parent.children[0] == -1 && parent.children[1] == -1) {
                        logger_->trace("No content for {}", key->key_text());
                        continue;
                    }
                    // builds.size() before the push is this parent's index n, stored as -2 - n
                    // because -1 already means a missing child.
                    planned[key] = -2 - static_cast<int32_t>(builds.size());
                    builds.push_back(std::move(parent));
                    ++count;
                }
            }
            logger_->debug("Generating {} tiles at level ({}, {})", count, i, j);
        }
    }

    const auto decoded = static_cast<int32_t>(decodes.size());
    // Turns build numbers into positions after the decodes. Example: with 3 decodes, -2 becomes 3
    // and -3 becomes 4; -1 is left alone.
    const auto position = [decoded](int32_t n) { return n <= -2 ? decoded + (-2 - n) : n; };
    std::vector<PileNode> nodes = std::move(decodes);
    nodes.reserve(nodes.size() + builds.size());
    for (PileNode &parent : builds) {
        for (int32_t &child : parent.children) {
            if (child != -1)
                child = position(child);
        }
        nodes.push_back(std::move(parent));
    }
    return nodes;
}

bool TilerN::append_pile(ZelMetadatumSet &remaining, const std::function<void()> &feed) {
    // Takes the oldest pile's encoded tiles in append order until the runner returns null.
    while (const EncodedTileN *tile = runner_->next_tile()) {
        const auto record = writer_->append_tile(*tile);
        // The record joins existing_tiles_ at once, so piles planned by feed during this loop see
        // it as already made.
        existing_tiles_->insert(record);
        if (remaining.erase(record) != 1)
            logger_->warn("Generated {}, but it wasn't remaining??", record->key_text());
        if (options_.after_tile)
            options_.after_tile(*record);
        // Called after every tile, so piles are planned while the oldest one is being appended,
        // not only between piles.
        feed();
    }
    // false after a stop, when the pile may have been appended only in part; the caller then saves
    // no checkpoint for it.
    return !stop_;
}

void TilerN::process(StageProgress &progress) {
    logger_->debug("{} tiles already generated", existing_tiles_->size());
    // No level-0 tiles: there is nothing to build, and the collection's zoom fields are left
    // untouched.
    if (existing_tiles_->empty())
        return;
    // Known from the level-0 tiles alone; stored now so that every description a checkpoint writes carries them.
    collection_->maxTimeZoom = max_time_zoom_;
    collection_->maxFreqZoom = max_freq_zoom_;

    const auto to_generate = build_to_generate(*existing_tiles_, max_time_zoom_, max_freq_zoom_, logger_);
    const double total = static_cast<double>(to_generate->size());
    auto remaining = std::make_shared<ZelMetadatumSet>(*to_generate);
    logger_->debug("{} tiles to generate", remaining->size());

    ZoomBounds batch;
    // Records the checkpoint covers leave remaining here, so the first batch's total progress
    // already counts them.
    std::shared_ptr<LevelNCheckpoint> checkpoint = writer_->loadCheckpoint(remaining, existing_tiles_);
    if (!checkpoint) {
        logger_->debug("No checkpoint found");
    } else {
        logger_->debug("Loaded checkpoint");
        batch = checkpoint->bounds;
        logger_->debug("Next bounds: {}", batch.to_string());
    }
    logger_->debug("{} tiles remaining to generate", remaining->size());

    while (!remaining->empty()) {
        if (stop_) {
            logger_->info("Stop requested");
            break;
        }
        const double r = static_cast<double>(remaining->size());
        logger_->debug("{} tiles remaining to generate. {}% left", remaining->size(), r * 100.0 / total);
        progress.value = (1.0 - r / total) * 100.0;

        // Only the first pass after a resumed checkpoint reuses its bounds and pile size. Later
        // passes choose a new batch because the checkpoint has been reset by then.
        const bool resuming = checkpoint != nullptr;
        const size_t before = remaining->size();
        const uint64_t pile =
            resuming ? checkpoint->max_pile_size : choose_batch(batch, *remaining, max_tiles_per_chunk_, logger_);
        logger_->debug("Next bounds: {}", batch.to_string());
        const auto top = find_top_tiles(batch, *remaining, logger_);
        if (top->empty()) {
            logger_->debug("No top tiles found");
        }
        // Piles are planned ahead and run on the workers while the job thread appends the oldest one's tiles in
        // order and saves its checkpoint.
        std::deque<std::shared_ptr<ZelMetadatum>> in_flight;
        auto next = top->begin();
        size_t position = 0;
        const auto feed = [&] {
            // Always admits at least one pile. Beyond that it stops at MAX_PILES_IN_FLIGHT piles
            // or when the runner holds TASKS_AHEAD_PER_WORKER tasks per worker.
            while (next != top->end() && !stop_ &&
                   (in_flight.empty() || (in_flight.size() < MAX_PILES_IN_FLIGHT &&
                                          runner_->waiting_tasks() < TASKS_AHEAD_PER_WORKER * workers_))) {
                const auto &tile = *next++;
                if (checkpoint) {
                    // Top tiles up to and including the checkpoint's last one had their piles
                    // appended before, so they are passed over without being planned.
                    if (tile_key_less_equal(tile, checkpoint->last_top_tile)) {
                        logger_->debug("Skipping tile {} because of checkpoint {}", tile->key_text(),
                                       checkpoint->last_top_tile->key_text());
                        ++position;
                        continue;
                    }
                    logger_->debug("skipped to head of checkpoint");
                    // The first top tile past the checkpoint ends the skipping for the rest of
                    // this batch.
                    checkpoint.reset();
                }
                logger_->debug("Gen pile from top tile {} of {}", position++, top->size());
                runner_->submit(plan_pile(*tile, batch, *remaining));
                in_flight.push_back(tile);
            }
        };
        try {
            while (true) {
                if (stop_) {
                    logger_->info("Stop requested");
                    break;
                }
                feed();
                // Empty only when every top tile has been submitted and appended, or none could be
                // submitted.
                if (in_flight.empty())
                    break;
                const bool whole = append_pile(*remaining, feed);
                // Breaking here, before saveCheckpoint, means a checkpoint never names a pile
                // whose tiles were not all appended.
                if (!whole || stop_) {
                    logger_->info("Stop requested");
                    break;
                }
                runner_->finish_pile();
                const auto tile = in_flight.front();
                in_flight.pop_front();
                progress.value = (1.0 - static_cast<double>(remaining->size()) / total) * 100.0;
                // The checkpoint names the top tile just finished together with its batch and pile
                // size; a resume skips every top tile up to it.
                writer_->saveCheckpoint(tile, batch, pile);
                // fetch_add returns the count before adding, so saved is this checkpoint's number,
                // starting at 1.
                const uint64_t saved = progress.checkpoints.fetch_add(1) + 1;
                if (options_.after_checkpoint)
                    options_.after_checkpoint(saved);
            }
        } catch (...) {
            // Stops the workers' queued piles before the error leaves, so no task keeps running on
            // a failed pass.
            runner_->cancel();
            throw;
        }
        // After a stop the piles planned ahead are dropped unwritten.
        runner_->cancel();
        // A checkpoint only ever names a pile of its own batch; past that batch it has nothing more to say.
        if (checkpoint) {
            logger_->debug("skipped to head of checkpoint");
            checkpoint.reset();
        }
        // A fresh batch that removed nothing would be chosen again and loop forever. A resumed
        // batch is excluded because loadCheckpoint already removed what its finished piles made.
        if (!stop_ && !resuming && remaining->size() == before) {
            throw std::runtime_error(
                fmt::format("Stage 3 made no progress with bounds {}: {} tiles remain, the first {}", batch.to_string(),
                            remaining->size(), (*remaining->begin())->key_text()));
        }
    }
    // After a stop, progress keeps the last fraction reached instead of showing complete.
    if (remaining->empty())
        progress.value = 100.0;
    logger_->debug("Max time zoom: {}. Max freq zoom: {}", max_time_zoom_, max_freq_zoom_);
    // Stored again after the loop so the collection carries the limits even when no checkpoint was
    // saved in this run.
    collection_->maxTimeZoom = max_time_zoom_;
    collection_->maxFreqZoom = max_freq_zoom_;
}

} // namespace zelvane
