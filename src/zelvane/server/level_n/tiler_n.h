// Stage three of a job: the zoom pyramid above the collection's level-0 tiles, built pile by pile within the memory
// budget and checkpointed after every pile.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/level_n/parent_tile_builder.h"
#include "zelvane/server/level_n/pile_runner.h"
#include "zelvane/server/level_n/tile_n_writer.h"
#include "zelvane/server/level_n/zoom_bounds.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct StageProgress;
struct ZLCMetadata;

struct TilerNOptions {
    TileNWriterOptions writer;
    // Observers of the job thread's progress: after each tile written and after each checkpoint saved (with the
    // stage's count of checkpoints). A stop requested from them takes effect at the next polling point.
    std::function<void(const ZelMetadatum &)> after_tile;
    std::function<void(uint64_t)> after_checkpoint;
    // Threads that decode, build and encode the tiles (0: every core; 1: all on the job thread, which otherwise only
    // plans piles, appends their tiles in order and saves checkpoints). The files are the same for any number.
    size_t workers = 0;
};

// Appends every parent tile with content, level by level up to the zoom limits, to the prep folder's index and data
// files. A tile with tz >= 1 is made from its two time children, one with tz = 0 and fz >= 1 from its two frequency
// children. Work goes in batches of zoom levels; a batch is cut into piles (one top tile and everything under it down
// to the batch's bottom level) small enough for the memory budget. Within a batch the piles ahead of the one being
// appended are already being decoded and built, within the same budget; a checkpoint follows every finished pile.
class TilerN {
public:
    // `memory_gb` > 0 is the budget; otherwise it comes from the configuration's memory limit, applied to the
    // available memory and never above 80 % of it. Throws std::runtime_error when the directory is missing or not a
    // directory, for the memory settings ("Invalid memory limit method", "Not enough memory available") and for
    // whatever the writer's prepare raises.
    TilerN(std::shared_ptr<ZLCMetadata> collection, const std::string &dir, float memory_gb,
           TilerNOptions options = {});
    ~TilerN();
    TilerN(const TilerN &) = delete;
    TilerN &operator=(const TilerN &) = delete;

    // Asks the running stage to stop at its next polling point; returns the flag's previous value. Any thread.
    bool request_stop() { return stop_.exchange(true); }

    // Runs the stage to its end or to a stop, resuming a level-N checkpoint first. Writes the record's percentage
    // (value) and checkpoint count, and the collection's zoom limits. Throws std::runtime_error on failures.
    void process(StageProgress &progress);
    // Why the stage began again from its start though a checkpoint of it was found; empty when it did not.
    const std::string &went_back() const { return writer_->went_back(); }

    uint64_t max_tiles_per_chunk() const { return max_tiles_per_chunk_; }
    int64_t max_time_zoom() const { return max_time_zoom_; }
    int64_t max_freq_zoom() const { return max_freq_zoom_; }

private:
    // The decoding and building of one pile, in the order its tiles are appended; removes the keys that already
    // exist from `remaining`. Empty when the pile has no stored tile at its bottom.
    std::vector<PileNode> plan_pile(const ZelMetadatum &top, const ZoomBounds &batch, ZelMetadatumSet &remaining);
    // Appends the head pile's tiles as the workers finish them, calling `feed` after each; false after a stop.
    bool append_pile(ZelMetadatumSet &remaining, const std::function<void()> &feed);
    void decode_into(const ZelMetadatum &record, InflatedZLS &object) const;

    std::atomic<bool> stop_{false};
    std::shared_ptr<ZLCMetadata> collection_;
    std::shared_ptr<TileNWriter> writer_;
    std::string basename_;
    int64_t H_;
    int64_t W_;
    std::shared_ptr<spdlog::logger> logger_;
    TilerNOptions options_;
    int64_t time_min_ = 0;
    int64_t time_max_ = 0;
    int64_t freq_min_ = 0;
    int64_t freq_max_ = 0;
    int64_t max_time_zoom_ = 0;
    int64_t max_freq_zoom_ = 0;
    std::shared_ptr<ZelMetadatumSet> existing_tiles_;
    uint64_t max_tiles_per_chunk_ = 2;
    size_t workers_ = 1;
    // Declared after the writer: its workers read through it until they are joined.
    std::unique_ptr<PileRunner> runner_;
};

} // namespace zelvane
