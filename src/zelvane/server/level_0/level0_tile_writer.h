// What the level-0 spectrogram and IQ tile writers share: their files in the "fragmented" folder, the positions a
// checkpoint records, and resuming from one.
#pragma once

#include "zelvane/server/engine/checkpointed_tile_writer.h"
#include "zelvane/server/level_0/beside_task.h"
#include "zelvane/server/level_0/tile_file_appender.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class OrderedParallelRunner;

// Which family of level-0 files a writer appends to.
enum class Level0TileKind { SPECTROGRAM, IQ };

class Level0TileWriter : public CheckpointedTileWriter {
public:
    ~Level0TileWriter() override;
    Level0TileWriter(const Level0TileWriter &) = delete;
    Level0TileWriter &operator=(const Level0TileWriter &) = delete;

    // Continues the files a checkpoint names. Their file names must be this writer's (folders may differ); whatever
    // the files hold beyond the checkpoint's sizes is cut off. Throws before touching the files when they do not match
    // the checkpoint.
    void load_checkpoint(const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                         int64_t data_pos, uint64_t data_file_number, const std::string &meta_hash) override;

    // Waits for the tiles begun and syncs both files.
    void sync_files() override;

    // Empties the data and index files now; call it when a run starts without a checkpoint, so that a checkpoint saved
    // before the first tile finds the index file as the running digest describes it.
    void start_empty();

    std::string collection_id() const override { return collection_id_; }
    std::string out_dir() const override { return out_dir_; }
    std::string data_path() const override { return files_->data_path(); }
    int64_t data_pos() const override { return files_->data_pos(); }
    uint64_t data_file_index() const override { return files_->data_file_number(); }
    std::string meta_path() const override { return files_->meta_path(); }
    int64_t meta_pos() const override { return files_->meta_pos(); }
    std::string meta_hash() const override { return files_->meta_hash(); }

    // The pool that quantises and encodes the tiles; without one the writer makes its own of the cores beside the
    // caller's. With a pool without threads, tiles are encoded on the caller and a row is written before begin_row
    // returns. Waits first for the row being written.
    void set_workers(std::shared_ptr<OrderedParallelRunner> pool);

    // Waits until every tile begun is written; throws the failure of the row begun last. The positions, paths and
    // digest (and load_checkpoint) describe the files only after it.
    void finish_tiles();
    // Tiles begun are still being written in the background (finish_tiles would wait for them).
    bool writing() const { return writing_.running(); }

protected:
    // Creates the output directory and opens data file `data_file_number` and the index file of `kind`. Leftover
    // files of an earlier run are kept until load_checkpoint or the first tile decides.
    Level0TileWriter(Level0TileKind kind, std::shared_ptr<spdlog::logger> logger, const std::string &out_dir,
                     int64_t data_file_number, const std::string &collection_id, TileFileOptions options);

    // One step of writing tile `item` of a row with the buffers of `slot`.
    using RowStep = std::function<void(size_t item, size_t slot)>;

    // The pool of set_workers, or the writer's own, made at the first call.
    const std::shared_ptr<OrderedParallelRunner> &encoder();

    // The slots a row of `tiles` tiles is encoded in, with `encodings` (one per slot) and `copies` (one per tile)
    // sized for it. Waits first for the row being written, which uses them.
    template <typename Encoding, typename Copy>
    size_t prepare_row(size_t tiles, std::vector<Encoding> &encodings, std::vector<Copy> &copies) {
        finish_tiles();
        const size_t slots = encode_slots();
        encodings.resize(std::min(slots, std::max<size_t>(tiles, 1)));
        if (copies.size() < tiles) {
            copies.resize(tiles);
        }
        return slots;
    }

    // Writes a row of `count` tiles mostly in the background: each tile is first quantised on the pool, `slots` at a
    // time (`quantise`, which leaves the tile free to be filled anew), and this returns once all are; they are then
    // encoded on the pool (`encode`) and appended in order (`append`) beside the caller. Waits first for the row begun
    // before. A failure, of the quantising or of the background, is thrown by the next finish_tiles (or begin_row; at
    // once with a pool without threads, which does all the work before returning), after the tiles before the failing
    // one are written. A writer finishes its row before the buffers the steps use go.
    void begin_row(size_t count, size_t slots, const RowStep &quantise, RowStep encode, RowStep append);
    // The tiles encoded at once on the pool.
    size_t encode_slots();
    // For the destructor of a writer whose steps use its own buffers: the row begun is written before they go, and a
    // failure is logged, as nobody is left to take it.
    void finish_tiles_at_end() noexcept;

    std::shared_ptr<spdlog::logger> logger_;
    std::string out_dir_;
    std::string collection_id_;
    std::unique_ptr<TileFileAppender> files_;

private:
    Level0TileKind kind_;
    std::shared_ptr<OrderedParallelRunner> encoder_;
    BesideTask writing_; // encodes and appends the row begun
};

} // namespace zelvane
