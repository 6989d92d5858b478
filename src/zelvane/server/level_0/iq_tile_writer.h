// Writes finished IQ tiles as IQ tile records to ".iqs" data files and indexes them in the ".iqm" file.
#pragma once

#include "zelvane/server/level_0/level0_tile_writer.h"
#include "zelvane_plugins/prec_time.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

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
    flatbuffers::FlatBufferBuilder record{1024}; // the finished tile record
    std::array<uint8_t, 32> digest{};            // its blake3 digest
};

// A tile quantised out of the IQ plane, waiting to be encoded and written: what its record needs.
struct IQTileCopy {
    int64_t ti = 0;
    int64_t fi = 0;
    int64_t fes = 0;
    int64_t ci = 0;
    PrecTime baseTime;
    double baseFreq = 0;
    float scale = 1;
    float offset = 0;
    cv::Mat image; // 8-bit, four channels
    cv::Mat mask;
};

// Pixels per radian of the phase channels: [0, 2 pi) onto 0..255.
inline constexpr double IQ_PHASE_SCALE = 40.58451048843331;

// The same file discipline as the spectrogram writer, with its own data-file numbering, beside it in the
// "fragmented" folder. Each tile becomes one four-channel 8-bit PNG (log magnitude of polarisations 0 and 1, phase
// of 0 and 1) and a PNG of its coverage mask, with the tile's key and grid origin.
class IQTileWriter : public Level0TileWriter {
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

    // Writes the tiles as writeTiles does, but returns once they are quantised (on the workers) into copies of
    // their 8-bit images: the tiles may then be reused while the copies are encoded and written in the background.
    // Waits first for the tiles begun before. A failure, of the quantising or of the background, is thrown by the
    // next finish_tiles (or begin_tiles; at once with a pool without threads), after the tiles before the failing one
    // are written.
    void begin_tiles(const std::vector<std::shared_ptr<IQTile>> &tiles);

    // Fills image_8bit from the two planes: ln(|z| + 1e-10) x scale + offset over a range that holds the covered
    // pixels' log magnitudes and 0, and phase x IQ_PHASE_SCALE. Empty coverage or a flat log magnitude gives a grey
    // image with scale 1 and offset 0.
    void to_8bit(const std::vector<cv::Mat> &planes, const cv::Mat &mask, float &scale, float &offset);
    const cv::Mat &image_8bit() const { return encoding_.image; }

private:
    void encode_copy(const IQTileCopy &copy, IQTileEncoding &encoding) const;
    // The PNG of `image`: encoded into `out`, or, for an image whose pixels are all alike (the grey image of an empty
    // tile, a mask fully covered or not at all), the bytes encoded once for all such images of the writer.
    const std::vector<uint8_t> &png_of(const cv::Mat &image, std::vector<uint8_t> &out) const;
    void append_record(const IQTileCopy &copy, const IQTileEncoding &encoding);

    IQTileEncoding encoding_;
    std::vector<IQTileEncoding> parallel_encodings_; // one per tile encoded at once
    std::vector<IQTileCopy> copies_;                 // the tiles begun, quantised
    // PNGs of uniform images by size, type and pixel value; a row of IQ tiles holds many of them.
    mutable std::mutex uniform_mutex_;
    mutable std::map<std::tuple<int, int, int, std::vector<uint8_t>>, std::vector<uint8_t>> uniform_pngs_;
};

} // namespace zelvane
