// Level-0 spectrogram tile writer: quantisation, PNG encoding, tile records and their index.
#include "zelvane/server/level_0/tile0_writer.h"

#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/zel_metadatum.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"
#include "zelvane/zls_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace zelvane {

Tile0Writer::Tile0Writer(const std::string &out_dir, int64_t data_file_number, const std::string &collection_id,
                         TileFileOptions options)
    : logger_(get_logger("Stage1Writer")), out_dir_(out_dir), collection_id_(collection_id) {
    if (data_file_number < 0)
        throw std::invalid_argument(fmt::format("Data-file number {} is negative", data_file_number));
    std::filesystem::create_directories(out_dir_);
    files_ = std::make_unique<TileFileAppender>(
        logger_, TileFileNames{"Tile0Writer", "zlm"},
        [out_dir, collection_id](uint64_t n) { return zls_path_with_dir(out_dir, collection_id, n, true); },
        static_cast<uint64_t>(data_file_number), zlm_path_with_dir(out_dir, collection_id, true), std::move(options));
}

Tile0Writer::~Tile0Writer() = default;

namespace {

void quantise(const cv::Mat &db, const cv::Mat &mask, Tile0Encoding &e, spdlog::logger &logger) {
    e.image.create(db.rows, db.cols, CV_8U);
    e.image.setTo(128);
    e.scale = 1;
    e.offset = 0;
    cv::threshold(mask, e.region, 254, 255, cv::THRESH_BINARY);
    cv::minMaxLoc(e.region, &e.min, &e.max);
    if (e.max == 0) {
        logger.warn("mask all zeros");
        return;
    }
    cv::minMaxLoc(db, &e.min, &e.max, nullptr, nullptr, e.region);
    if (e.min >= e.max) {
        logger.warn("minDB >= maxDB: {} vs {}", e.min, e.max);
        return;
    }
    e.scale = static_cast<float>(255.0 / (e.max - e.min));
    e.offset = static_cast<float>(-e.min * e.scale);
    db.convertTo(e.image, CV_8U, e.scale, e.offset);
}

} // namespace

void Tile0Writer::to_8bit(const cv::Mat &db, const cv::Mat &mask, float &scale, float &offset, double &min,
                          double &max) {
    quantise(db, mask, encoding_, *logger_);
    scale = encoding_.scale;
    offset = encoding_.offset;
    min = encoding_.min;
    max = encoding_.max;
}

void Tile0Writer::encode(const Tile0 &tile, Tile0Encoding &encoding) const {
    quantise(tile.power, tile.mask, encoding, *logger_);
    encode_tile_png(encoding.image, encoding.image_png);
    encode_tile_png(tile.mask, encoding.mask_png);
}

void Tile0Writer::append(const Tile0 &tile, const Tile0Encoding &encoding) {
    // Room for the whole record from the start: growing from a small buffer would copy the images again and again.
    // The record's bytes do not depend on the builder's first size.
    flatbuffers::FlatBufferBuilder builder(1024 + 2 * encoding.image_png.size() + encoding.mask_png.size());
    const auto image = builder.CreateVector(encoding.image_png);
    const auto max_image = builder.CreateVector(encoding.image_png);
    const auto mask = builder.CreateVector(encoding.mask_png);
    builder.Finish(build_zls_tile(builder, 0, tile.ti, tile.fi, static_cast<int32_t>(tile.tz),
                                  static_cast<int32_t>(tile.fz), encoding.scale, encoding.offset, image, max_image,
                                  mask));
    files_->append(builder.GetBufferPointer(), builder.GetSize(), [&tile](const TilePlacement &p) {
        return metadatum_copy(ZelMetadatum(tile.ti, tile.fi, tile.tz, tile.fz, p.start_byte, p.size,
                                           static_cast<uint64_t>(p.file_number), p.digest.data()));
    });
}

void Tile0Writer::writeTile(const std::shared_ptr<Tile0> &tile, double &min, double &max) {
    Stage1StepTimer timer(Stage1Step::ENCODING);
    encode(*tile, encoding_);
    min = encoding_.min;
    max = encoding_.max;
    timer.stop();
    append(*tile, encoding_);
}

void Tile0Writer::writeTiles(const std::vector<std::shared_ptr<Tile0>> &tiles,
                             std::vector<std::pair<double, double>> &ranges) {
    ranges.resize(tiles.size());
    // Tiles are encoded on the workers, one buffer set per slot, and appended here in order as each is ready; a tile
    // that fails to encode fails the write where writeTile would have: after the tiles before it.
    if (!encoder_) {
        encoder_ = std::make_unique<OrderedParallelRunner>(tile_encode_workers());
    }
    const size_t slots = encoder_->workers() + 1;
    parallel_encodings_.resize(std::min(slots, tiles.size()));
    int64_t appending_ns = 0;
    const auto started = std::chrono::steady_clock::now();
    encoder_->run(
        tiles.size(), slots, [&](size_t item, size_t slot) { encode(*tiles[item], parallel_encodings_[slot]); },
        [&](size_t item, size_t slot) {
            const auto append_started = std::chrono::steady_clock::now();
            append(*tiles[item], parallel_encodings_[slot]);
            ranges[item] = {parallel_encodings_[slot].min, parallel_encodings_[slot].max};
            appending_ns +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - append_started)
                    .count();
        });
    // The appends time themselves; the rest of the wait is the encoding the appends waited for.
    Stage1StepTimer::add(
        Stage1Step::ENCODING,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() -
            appending_ns);
}

void Tile0Writer::load_checkpoint(const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                                  int64_t data_pos, uint64_t data_file_number, const std::string &meta_hash) {
    logger_->info("Loading checkpoint");
    const std::string data = get_zls_path(out_dir_, collection_id_, data_file_number, true);
    check_checkpoint_files(get_zlm_path(out_dir_, collection_id_, true), data, meta_path, data_path, meta_size,
                           data_pos);
    files_->resume(data, data_file_number, static_cast<uint64_t>(data_pos), static_cast<uint64_t>(meta_size),
                   meta_hash);
}

void Tile0Writer::start_empty() {
    files_->start_empty();
}

} // namespace zelvane
