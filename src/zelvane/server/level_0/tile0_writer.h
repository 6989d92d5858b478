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

class Stage1StepTimer;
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

// Which tile a record is: its time and frequency index at its zoom.
struct Tile0Key {
    int64_t ti = 0;
    int64_t fi = 0;
    int64_t tz = 0;
    int64_t fz = 0;
};

// A tile of a row written beside the stage: its key, its quantised image and a copy of its coverage, so that the tile
// itself can be filled anew meanwhile.
struct Tile0Copy {
    Tile0Key key;
    float scale = 1;
    float offset = 0;
    cv::Mat image; // 8-bit quantised dB image
    cv::Mat mask;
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

    // Writes the tiles as writeTiles does, but returns once they are quantised (on the workers) into copies of their
    // 8-bit images and masks (two bytes a pixel): the tiles may then be reused while the copies are encoded and
    // written in the background. `ranges` is complete on return. Waits first for the tiles begun before. A failure,
    // of the quantising or of the background, is thrown by the next finish_tiles (or begin_tiles; at once with a pool
    // without threads), after the tiles before the failing one are written.
    void begin_tiles(const std::vector<std::shared_ptr<Tile0>> &tiles, std::vector<std::pair<double, double>> &ranges);

    // Quantises a dB image over the pixels whose coverage is above 254 into the writer's 8-bit image (image_8bit):
    // the covered minimum becomes 0 and the maximum 255; empty or flat coverage gives a grey image, scale 1, offset 0.
    void to_8bit(const cv::Mat &db, const cv::Mat &mask, float &scale, float &offset, double &min, double &max);
    const cv::Mat &image_8bit() const { return encoding_.image; }

private:
    // Quantises, encodes, builds and digests the tile's record; on a worker the time counts as worker time.
    void encode(const Tile0 &tile, Tile0Encoding &encoding, bool on_worker) const;
    // Encodes, builds and digests the record of a quantised image and its mask.
    void encode_quantised(const Tile0Key &key, const cv::Mat &image, const cv::Mat &mask, float scale, float offset,
                          Tile0Encoding &encoding, Stage1StepTimer &timer) const;
    void append(const Tile0Key &key, const Tile0Encoding &encoding);

    Tile0Encoding encoding_;
    std::vector<Tile0Encoding> parallel_encodings_; // one per tile encoded at once
    std::vector<Tile0Copy> copies_;                 // the tiles begun, quantised
};

} // namespace zelvane
