// Writes finished IQ tiles as IQ tile records to ".iqs" data files and indexes them in the ".iqm" file.
#pragma once

#include "zelvane/server/engine/checkpointed_tile_writer.h"
#include "zelvane/server/level_0/tile_file_appender.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class OrderedParallelRunner;
class IQTile;

// One IQ tile's quantised image and encoded record parts, with the buffers that make them (reused tile after tile).
struct IQTileEncoding {
    cv::Mat image;
    std::array<cv::Mat, 2> parts; // real and imaginary part of one plane
    std::array<cv::Mat, 2> magnitude;
    std::array<cv::Mat, 2> phase;
    std::array<cv::Mat, 4> channels;
    cv::Mat region;
    std::vector<uint8_t> image_png;
    std::vector<uint8_t> mask_png;
    float scale = 1;
    float offset = 0;
};

// Pixels per radian of the phase channels: [0, 2 pi) onto 0..255.
inline constexpr double IQ_PHASE_SCALE = 40.58451048843331;

// The same file discipline as the spectrogram writer, with its own data-file numbering, beside it in the
// "fragmented" folder. Each tile becomes one four-channel 8-bit PNG (log magnitude of polarisations 0 and 1, phase
// of 0 and 1) and a PNG of its coverage mask, with the tile's key and grid origin.
class IQTileWriter : public CheckpointedTileWriter {
public:
    IQTileWriter(const std::string &out_dir, int64_t data_file_number, const std::string &collection_id,
                 TileFileOptions options = {});
    ~IQTileWriter() override;
    IQTileWriter(const IQTileWriter &) = delete;
    IQTileWriter &operator=(const IQTileWriter &) = delete;

    // Throws before anything is written when the tile does not hold two complex float planes.
    void writeTile(const std::shared_ptr<IQTile> &tile);
    // Writes the tiles in this order, byte for byte as writeTile one after the other would, encoding several at a
    // time on worker threads.
    void writeTiles(const std::vector<std::shared_ptr<IQTile>> &tiles);

    // Fills image_8bit from the two planes: ln(|z| + 1e-10) x scale + offset over a range that holds the covered
    // pixels' log magnitudes and 0, and phase x IQ_PHASE_SCALE. Empty coverage or a flat log magnitude gives a grey
    // image with scale 1 and offset 0.
    void to_8bit(const std::vector<cv::Mat> &planes, const cv::Mat &mask, float &scale, float &offset);
    const cv::Mat &image_8bit() const { return encoding_.image; }

    void load_checkpoint(const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                         int64_t data_pos, uint64_t data_file_number, const std::string &meta_hash) override;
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
    void encode(const IQTile &tile, IQTileEncoding &encoding) const;
    void append(const IQTile &tile, const IQTileEncoding &encoding);

    IQTileEncoding encoding_;
    std::vector<IQTileEncoding> parallel_encodings_; // one per tile encoded at once by writeTiles
    std::unique_ptr<OrderedParallelRunner> encoder_; // made at the first writeTiles
};

} // namespace zelvane
