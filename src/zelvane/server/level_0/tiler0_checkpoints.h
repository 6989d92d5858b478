// Stage one's checkpoint saves in order: each is taken after the tiles it accounts for are written, and written at
// once, or beside the stage while it goes on.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;
struct Level0CheckpointInfo;
struct Level0ReaderPosition;
struct StageProgress;
class GuppiReader;
class Tile0Writer;
class IQTileWriter;
class OrderedParallelRunner;
class Level0CheckpointSaver;
struct PreparedLevel0Checkpoint;

// Which checkpoint a save is: after a time row of tiles inside a window, after a window, after a pass.
enum class CheckpointKind { INTRA_PASS, WINDOW_END, PASS_END };

// Used by the stage's thread only. With workers, a checkpoint's encryption and flushed write go on beside the stage;
// it describes only bytes already written, and until it lands the one before stays in place. An intra-pass checkpoint
// also waits for the rows before it that are written in the background (IQ rows, and spectrogram rows when the budget
// holds their copies): it is held until they are on disk, while the next spectra are made. A checkpoint without rows
// (after a window or a pass) taken while another is being written waits for it beside the stage. Checkpoints land in
// the order they are taken; a failed write is thrown by the next call that collects it.
class Tiler0Checkpoints {
public:
    // `iq_writer` is null without IQ tiles; a pool without threads writes every checkpoint at once. Every landed
    // checkpoint adds one to `progress`'s count.
    Tiler0Checkpoints(std::shared_ptr<ZLCMetadata> collection, std::shared_ptr<Tile0Writer> tile_writer,
                      std::shared_ptr<IQTileWriter> iq_writer, std::shared_ptr<OrderedParallelRunner> pool,
                      uint64_t rows_per_batch, StageProgress *progress, std::shared_ptr<spdlog::logger> logger);
    // Lets a write in flight finish, and then writes one waiting behind it: a checkpoint that was taken is never cut
    // short.
    ~Tiler0Checkpoints();
    Tiler0Checkpoints(const Tiler0Checkpoints &) = delete;
    Tiler0Checkpoints &operator=(const Tiler0Checkpoints &) = delete;

    // Called around every save: with saved false before it is written, with saved true once it has landed. With an
    // observer every checkpoint is waited for, so that the caller can stop the stage at a known point.
    void set_observer(std::function<void(CheckpointKind kind, bool saved)> observer);

    // Saves the checkpoint after the one before has landed; the reader's position is taken now.
    void save(std::shared_ptr<Level0CheckpointInfo> info, CheckpointKind kind,
              const std::shared_ptr<GuppiReader> &reader);
    // Collects the checkpoint being written once it has landed (with `wait`, waiting for it and for the one waiting
    // behind it); rethrows its failure.
    // A checkpoint held for rows written in the background is started first once they are written (with `wait`,
    // waiting for them).
    void collect(bool wait);
    // Starts the checkpoint held for rows written in the background, after waiting for them: called before the
    // writers or the description change what it records.
    void start_held();

    // The batch rows a checkpoint may hold while the stage fills the next batch into `rows`: a copy (made on the
    // workers) when checkpoints are written beside the stage, else `rows` themselves. Valid until the next call; the
    // checkpoint that holds them must have landed first.
    cv::Mat rows_to_hold(const cv::Mat &rows);

    // Checkpoints this run loaded or saved: without one, no digest of the index file was ever recorded.
    uint64_t known() const { return known_; }
    void count_loaded() { ++known_; }

private:
    // Either writer still writes rows in the background.
    bool writers_busy() const;
    void begin_write(CheckpointKind kind);
    void write_now(std::shared_ptr<Level0CheckpointInfo> info, CheckpointKind kind, const Level0ReaderPosition &reader);
    void landed(CheckpointKind kind);

    std::shared_ptr<ZLCMetadata> collection_;
    std::shared_ptr<Tile0Writer> tileWriter_;
    std::shared_ptr<IQTileWriter> iqWriter_;
    std::shared_ptr<OrderedParallelRunner> pool_;
    uint64_t rowsPerBatch_;
    StageProgress *progress_;
    std::shared_ptr<spdlog::logger> logger_;
    std::function<void(CheckpointKind, bool)> observer_;
    uint64_t known_ = 0;
    std::unique_ptr<Level0CheckpointSaver> saver_; // null: written on the stage's thread
    CheckpointKind savingKind_ = CheckpointKind::INTRA_PASS;
    cv::Mat heldRows_;  // the batch rows of the checkpoint being written, apart from those the stage fills
    cv::Mat heldStore_; // the bytes of heldRows_, as many as the largest batch held so far
    std::shared_ptr<Level0CheckpointInfo> held_; // an intra-pass checkpoint waiting for the rows written before it
    std::unique_ptr<Level0ReaderPosition> heldReader_; // where the reader stood when it was taken
    // A checkpoint without rows taken while another was being written: written as soon as that one has landed.
    std::unique_ptr<PreparedLevel0Checkpoint> queued_;
    CheckpointKind queuedKind_ = CheckpointKind::WINDOW_END;
};

} // namespace zelvane
