// Writes finished level-0 tiles as spectrogram tile records to ".zls" data files and indexes them in the ".zlm" file.
#pragma once

#include "zelvane/server/engine/checkpointed_tile_writer.h"
#include "zelvane/server/level_0/tile_file_appender.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class OrderedParallelRunner;
class Tile0;

// One tile's quantised image and encoded record parts, with the buffers that make them (reused tile after tile).
struct Tile0Encoding {
    cv::Mat image;  // 8-bit quantised dB image
    cv::Mat region; // coverage above 254
    std::vector<uint8_t> image_png;
    std::vector<uint8_t> mask_png;
    float scale = 1;
    float offset = 0;
    double min = 0;
    double max = 0;
};

// Both files lie in the "fragmented" folder of the output directory. Each tile becomes one record (8-bit PNG power
// image, the same bytes again as maximum image, PNG coverage mask, with the scale and offset that turn pixels back
// into dB), appended to the current data file, then its 88-byte index record; a running digest of the index file
// names it in checkpoints.
class Tile0Writer : public CheckpointedTileWriter {
public:
    // Creates the output directory and opens data file `data_file_number` and the index file. Leftover files of
    // an earlier run are kept until load_checkpoint or the first tile decides: a checkpoint keeps what it names,
    // otherwise both files start empty.
    Tile0Writer(const std::string &out_dir, int64_t data_file_number, const std::string &collection_id,
                TileFileOptions options = {});
    ~Tile0Writer() override;
    Tile0Writer(const Tile0Writer &) = delete;
    Tile0Writer &operator=(const Tile0Writer &) = delete;

    // Writes one tile; `min` and `max` receive the dB range of its fully covered pixels (both 0 when there are none).
    void writeTile(const std::shared_ptr<Tile0> &tile, double &min, double &max);
    // Writes the tiles in this order, byte for byte as writeTile one after the other would, encoding several at a
    // time on worker threads. `ranges` receives each tile's (min, max).
    void writeTiles(const std::vector<std::shared_ptr<Tile0>> &tiles, std::vector<std::pair<double, double>> &ranges);

    // Quantises a dB image over the pixels whose coverage is above 254 into the writer's 8-bit image (image_8bit):
    // the covered minimum becomes 0 and the maximum 255; empty or flat coverage gives a grey image, scale 1, offset 0.
    void to_8bit(const cv::Mat &db, const cv::Mat &mask, float &scale, float &offset, double &min, double &max);
    const cv::Mat &image_8bit() const { return encoding_.image; }

    // Continues the files a checkpoint names. Their file names must be this writer's (folders may differ); whatever
    // the files hold beyond the checkpoint's sizes is cut off. Throws before touching the files when they do not match
    // the checkpoint.
    void load_checkpoint(const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                         int64_t data_pos, uint64_t data_file_number, const std::string &meta_hash) override;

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

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::string out_dir_;
    std::string collection_id_;
    std::unique_ptr<TileFileAppender> files_;
    void encode(const Tile0 &tile, Tile0Encoding &encoding) const;
    void append(const Tile0 &tile, const Tile0Encoding &encoding);

    Tile0Encoding encoding_;
    std::vector<Tile0Encoding> parallel_encodings_;  // one per tile encoded at once by writeTiles
    std::unique_ptr<OrderedParallelRunner> encoder_; // made at the first writeTiles
};

} // namespace zelvane
