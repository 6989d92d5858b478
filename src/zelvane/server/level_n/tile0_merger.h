// Stage two of a job: the per-pass level-0 tiles merged into the collection's single level-0 set, IQ tiles copied.
#pragma once

#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/level_0/tile_file_appender.h"
#include "zelvane/server/level_n/tile_merge_accumulator.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct StageProgress;
struct ZLCMetadata;
struct ZLSTile;
class OrderedParallelRunner;

// Reads the fragmented index and data files of stage one from the input directory's "fragmented" folder and writes
// "{basename}.zlm" and "{basename}-{n}.zls" (with IQ also ".iqm" and ".iqs") into the output directory. A key with one
// tile is copied byte for byte; the tiles of a key that several passes made are folded into one by a mask-weighted
// mean in dB. A stage-2 checkpoint makes a finished merge a no-op and an unfinished one start again from the
// beginning, after the fragmented index files were checked against the digests it stored.
class Tile0Merger {
public:
    // Throws std::runtime_error when the input directory is missing or not a directory. `workers` threads read,
    // check, fold and encode the tiles (0: every core; 1: all on the job thread); the files are the same for any
    // number.
    Tile0Merger(const std::string &input_dir, const std::string &output_dir, std::shared_ptr<ZLCMetadata> collection,
                TileFileOptions options = {}, size_t workers = 0);
    ~Tile0Merger();
    Tile0Merger(const Tile0Merger &) = delete;
    Tile0Merger &operator=(const Tile0Merger &) = delete;

    // Asks the running merge to stop before its next record; returns the flag's previous value. Any thread.
    bool request_stop() { return stop_.exchange(true); }

    // Runs the stage; writes the record's value (percentage, 0 to 100). Ends normally after a stop; failures raise
    // std::runtime_error.
    void process(StageProgress &progress);

private:
    bool load_checkpoint();
    void saveCheckpoint(bool done);
    void merge_tiles(StageProgress &progress);
    void merge_iq(StageProgress &progress);
    // One worker's buffers: the bytes of the record it read or made, and what folding a key's tiles needs.
    struct Slot {
        explicit Slot(int64_t rows, int64_t cols) : accumulator(rows, cols) {}
        std::vector<uint8_t> read_buffer;
        TileMergeAccumulator accumulator;
        cv::Mat decoded_image;
        cv::Mat decoded_mask;
        cv::Mat image_8bit;
        std::vector<uint8_t> image_png;
        std::vector<uint8_t> mask_png;
        flatbuffers::FlatBufferBuilder merged{1024};
        bool folded = false; // the record to append is `merged`, else `read_buffer`
    };
    // Reads (and for several, folds and encodes) the tiles of one key: records[first, first + count).
    void prepare_key(const std::vector<std::shared_ptr<ZelMetadatum>> &records, size_t first, size_t count,
                     Slot &slot) const;
    void fold(const ZelMetadatum &record, bool first, Slot &slot) const;
    void encode_merged(const ZelMetadatum &record, Slot &slot) const;
    const ZLSTile &getZLSData(const ZelMetadatum &record, Slot &slot) const;
    void appendZLSData(const ZelMetadatum &record, const uint8_t *data, size_t size);
    void appendIQSData(const IQMetadatum &record, const uint8_t *data, size_t size);
    // After close_inputs: the open files are all of one kind.
    void open_inputs(const std::vector<uint64_t> &numbers, bool iq);
    std::string input_path(uint64_t n) const; // of fragmented data file `n` of the kind open
    void close_inputs();
    bool read_input(uint64_t file, uint64_t start, uint64_t size, const TileDigest &digest,
                    std::vector<uint8_t> &buffer) const;
    void decode_images(const ZelMetadatum &record, const ZLSTile &tile, Slot &slot) const;
    void ensure_slots();
    std::unique_ptr<TileFileAppender> open_outputs(bool iq);

    std::atomic<bool> stop_{false};
    std::string input_dir_;
    std::string output_dir_;
    std::shared_ptr<ZLCMetadata> collection_;
    std::string basename_;
    bool enable_iq_;
    std::string fragmented_zlm_hash_;
    std::string fragmented_iqm_hash_;
    std::shared_ptr<spdlog::logger> logger_;
    TileFileOptions options_;
    int64_t H_;
    int64_t W_;
    double grid_sec_;
    double grid_hz_;
    std::map<uint64_t, int> inputs_; // open fragmented data files by number
    bool inputs_iq_ = false;         // they are IQ data files
    std::unique_ptr<TileFileAppender> out_;
    std::string zlm_digest_; // of the merged index, as written so far
    int64_t zlm_size_ = 0;   // its bytes
    std::string iqm_digest_;
    std::shared_ptr<OrderedParallelRunner> pool_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace zelvane
