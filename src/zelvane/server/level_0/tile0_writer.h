// Writes finished level-0 tiles as spectrogram tile records to ".zls" data files and indexes them in the ".zlm" file.
#pragma once

#include "zelvane/server/level_0/level0_tile_writer.h"
#include "zelvane/server/level_0/tile_png_encoder.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core/mat.hpp>

#include <array>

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

// Rows [start, end) of a tile's dB image and coverage mask (same size) hold every byte of either that is not zero:
// all rows when the first and last are not empty, an empty range when no row holds data.
cv::Range rows_with_data(const cv::Mat &db, const cv::Mat &mask);

// One tile's quantised image and encoded record parts, with the buffers that make them (reused tile after tile).
struct Tile0Encoding {
    cv::Mat image;  // 8-bit quantised dB image
    cv::Mat region; // coverage above 254
    std::vector<uint8_t> image_png;
    TilePngEncoder mask_png; // the masks of a row's tiles are mostly the same
    float scale = 1;
    float offset = 0;
    double min = 0;
    double max = 0;
    flatbuffers::FlatBufferBuilder record{1024}; // the finished tile record
    std::array<uint8_t, 32> digest{};            // its blake3 digest
};

// Both files lie in the "fragmented" folder of the output directory. Each tile becomes one record (8-bit PNG power
// image, the same bytes again as maximum image, PNG coverage mask, with the scale and offset that turn pixels back
// into dB), appended to the current data file, then its 88-byte index record; a running digest of the index file
// names it in checkpoints.
class Tile0Writer : public Level0TileWriter {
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

    // The pool that encodes the tiles of writeTiles; without one the writer makes its own of the cores beside the
    // caller's. A pool without threads encodes on the caller, tile by tile.
    void set_workers(std::shared_ptr<OrderedParallelRunner> pool);

private:
    // Quantises, encodes, builds and digests the tile's record; on a worker the time counts as worker time.
    void encode(const Tile0 &tile, Tile0Encoding &encoding, bool on_worker) const;
    void append(const Tile0 &tile, const Tile0Encoding &encoding);

    Tile0Encoding encoding_;
    std::vector<Tile0Encoding> parallel_encodings_;  // one per tile encoded at once by writeTiles
    std::shared_ptr<OrderedParallelRunner> encoder_; // given, or made at the first writeTiles
};

} // namespace zelvane
