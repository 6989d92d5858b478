// Stage one's checkpoint: where the raw-file reader, the spectrum converter and both level-0 tile writers stood after
// the last saved row of tiles, so that a stopped stage resumes there.
#pragma once

#include "zelvane/server/engine/checkpoint_file.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace flatbuffers {
class FlatBufferBuilder;
}
namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;
class GuppiReader;
class CheckpointedTileWriter;

struct Level0CheckpointInfo {
    bool pass_complete = false;        // only in the checkpoint taken at the end of a pass
    uint64_t pass_index = 0;           // the pass to run first; selects the raw files of the reader
    uint64_t firstActiveFreqInd = 0;   // first frequency tile of the window
    uint64_t window_tiles = 0;         // frequency tiles in the window
    bool pass_level = false;           // the saved window is finished (also set at the end of a pass)
    uint64_t time_index = 0;           // next row of level-0 tiles
    double progress = 0.0;             // the stage's percentage
    uint64_t block_sample_offset = 0;  // sample inside the current raw block where processing continues
    uint64_t prior_file_index = 0;     // raw block in which the converter's pending data begins
    uint64_t prior_block_index = 0;    //
    int64_t batch_sample_offset = 0;   // converter's first batch row, in samples from its time base
    double band_low_hz = 0.0;          // lower edge of the selected channels' band
    uint64_t active_channels = 0;      // channels selected for the window
    cv::Mat power_rows;                // float32, pending spectrum rows (may be empty)
    std::vector<cv::Mat> iq_rows;      // complex float32 per channel, pending IQ rows (may be empty)
    uint64_t reader_file_index = 0;    // set by the load: where the reader returns after rebuilding the converter
    uint64_t reader_block_index = 0;   //
    std::vector<uint8_t> resume_state; // the stage's own resume record, stored and handed back as it is

    // The thirteen scalars in member order, then the pending rows, deep-copied when given. (A record saved at once may
    // share its rows with their owner instead, by assigning them.)
    Level0CheckpointInfo(bool pass_complete, uint64_t pass_index, uint64_t firstActiveFreqInd, uint64_t window_tiles,
                         bool pass_level, uint64_t time_index, double progress, uint64_t block_sample_offset,
                         uint64_t prior_file_index, uint64_t prior_block_index, int64_t batch_sample_offset,
                         double band_low_hz, uint64_t active_channels, const cv::Mat *power_rows = nullptr,
                         const std::vector<cv::Mat> *iq_rows = nullptr);

    // Passing the time index before the pass-level flag would silently turn a row number into a flag; this overload
    // makes that order a compile error instead.
    Level0CheckpointInfo(bool, uint64_t, uint64_t, uint64_t, uint64_t, bool, double, uint64_t, uint64_t, uint64_t,
                         int64_t, double, uint64_t, const cv::Mat * = nullptr,
                         const std::vector<cv::Mat> * = nullptr) = delete;
};

// Rewrites the encrypted collection description (with the writers' index digests as zlmHash and iqmHash) and then the
// checkpoint, both in the tile writer's output folder. `iq_writer` is null when the collection has no IQ. Every pending
// matrix must hold `rows_per_batch` rows (float32 power rows, complex float32 IQ rows). Throws std::runtime_error; a
// ".zlm" file that no longer matches the writer's running digest stops the save before anything is written.
void save_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection, const std::shared_ptr<GuppiReader> &reader,
                            const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                            const std::shared_ptr<CheckpointedTileWriter> &iq_writer, uint64_t rows_per_batch,
                            const Level0CheckpointInfo &info, const std::shared_ptr<spdlog::logger> &logger);

// A level-0 checkpoint taken but not yet written. Everything it records was read from the reader and the writers
// when it was taken, and it holds its pending rows and a copy of the description, so it can be written on another
// thread while the stage goes on (as long as the rows it shares are left unchanged until then).
struct PreparedLevel0Checkpoint {
    std::shared_ptr<const Level0CheckpointInfo> info; // the rows the unwritten blobs are read from
    std::shared_ptr<ZLCMetadata> description;         // as it stood when the checkpoint was taken
    std::string out_dir;
    std::unique_ptr<flatbuffers::FlatBufferBuilder> builder; // the finished checkpoint but for its fills
    std::vector<CheckpointFill> fills;

    PreparedLevel0Checkpoint();
    ~PreparedLevel0Checkpoint();
};

// The first part of save_level0_checkpoint, on the stage's thread: proves the ".zlm" file against the writer's running
// digest (throwing before anything is written), stores the hashes in `collection` and builds the checkpoint.
std::unique_ptr<PreparedLevel0Checkpoint>
prepare_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection, const std::shared_ptr<GuppiReader> &reader,
                          const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                          const std::shared_ptr<CheckpointedTileWriter> &iq_writer, uint64_t rows_per_batch,
                          std::shared_ptr<const Level0CheckpointInfo> info,
                          const std::shared_ptr<spdlog::logger> &logger);

// What a checkpoint records of the reader, taken when the checkpoint is taken (the reader may move on before the
// checkpoint is prepared).
struct Level0ReaderPosition {
    std::string file_name;
    int64_t file_pos = 0;
    uint64_t file_index = 0;
    int64_t block_index = 0;
};
Level0ReaderPosition level0_reader_position(const GuppiReader &reader);

// As above, with the reader where it stood.
std::unique_ptr<PreparedLevel0Checkpoint>
prepare_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection, const Level0ReaderPosition &reader,
                          const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                          const std::shared_ptr<CheckpointedTileWriter> &iq_writer, uint64_t rows_per_batch,
                          std::shared_ptr<const Level0CheckpointInfo> info,
                          const std::shared_ptr<spdlog::logger> &logger);

// The second part, on any thread: writes the description, then the checkpoint. Throws std::runtime_error.
void write_level0_checkpoint(const PreparedLevel0Checkpoint &checkpoint, const std::shared_ptr<spdlog::logger> &logger);

// Null when there is no usable level-0 checkpoint (none, another stage's, no level-0 table): the stage starts over.
// Otherwise replaces `reader` with a reader over the saved pass positioned as saved, re-opens both writers at their
// saved positions, copies the stored description's power bounds into `collection`, and returns the record. Any
// mismatch with the raw files, the tile files or the collection throws std::runtime_error.
std::shared_ptr<Level0CheckpointInfo> load_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection,
                                                             const std::vector<std::vector<std::string>> &passes,
                                                             std::shared_ptr<GuppiReader> &reader,
                                                             const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                                                             const std::shared_ptr<CheckpointedTileWriter> &iq_writer,
                                                             const std::shared_ptr<spdlog::logger> &logger);

} // namespace zelvane
