// IQ tile writer: log-magnitude and phase quantisation, PNG encoding, IQ tile records and their index.
#include "zelvane/server/level_0/iq_tile_writer.h"

#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/iq_metadatum.h"
#include "zelvane/common/loggers.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"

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

IQTileWriter::IQTileWriter(const std::string &out_dir, int64_t data_file_number, const std::string &collection_id,
                           TileFileOptions options)
    : logger_(get_logger("IQWriter")), out_dir_(out_dir), collection_id_(collection_id) {
    if (data_file_number < 0)
        throw std::invalid_argument(fmt::format("Data-file number {} is negative", data_file_number));
    std::filesystem::create_directories(out_dir_);
    files_ = std::make_unique<TileFileAppender>(
        logger_, TileFileNames{"IQTileWriter", "iqm"},
        [out_dir, collection_id](uint64_t n) { return iqs_path_with_dir(out_dir, collection_id, n, true); },
        static_cast<uint64_t>(data_file_number), iqm_path_with_dir(out_dir, collection_id, true), std::move(options));
}

IQTileWriter::~IQTileWriter() = default;

namespace {

void quantise(const std::vector<cv::Mat> &planes, const cv::Mat &mask, IQTileEncoding &e, spdlog::logger &logger) {
    if (planes.size() != 2)
        throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
    for (size_t p = 0; p < planes.size(); ++p)
        if (planes[p].type() != CV_32FC2)
            throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", p, planes[p].type()));
    e.image.create(planes[0].rows, planes[0].cols, CV_8UC4);
    e.image.setTo(cv::Scalar::all(128));
    e.scale = 1;
    e.offset = 0;
    cv::threshold(mask, e.region, 254, 255, cv::THRESH_BINARY);
    double region_min = 0, region_max = 0;
    cv::minMaxLoc(e.region, &region_min, &region_max);
    if (region_max == 0) {
        logger.warn("mask all zeros");
        return;
    }
    // The range always holds 0, so a tile of small magnitudes keeps its offset at 0.
    double min = 0, max = 0;
    for (size_t p = 0; p < 2; ++p) {
        cv::split(planes[p], e.parts.data());
        cv::cartToPolar(e.parts[0], e.parts[1], e.magnitude[p], e.phase[p]);
        e.magnitude[p] += 1e-10;
        cv::log(e.magnitude[p], e.magnitude[p]);
        double plane_min = 0, plane_max = 0;
        cv::minMaxLoc(e.magnitude[p], &plane_min, &plane_max, nullptr, nullptr, e.region);
        if (plane_min >= plane_max) {
            logger.warn("minVal >= maxVal: {} vs {}", plane_min, plane_max);
            return;
        }
        min = std::min(min, plane_min);
        max = std::max(max, plane_max);
    }
    e.scale = static_cast<float>(255.0 / (max - min));
    e.offset = static_cast<float>(-min * e.scale);
    for (size_t p = 0; p < 2; ++p) {
        e.magnitude[p].convertTo(e.channels[p], CV_8U, e.scale, e.offset);
        e.phase[p].convertTo(e.channels[2 + p], CV_8U, IQ_PHASE_SCALE, 0);
    }
    cv::merge(e.channels.data(), e.channels.size(), e.image);
}

} // namespace

void IQTileWriter::to_8bit(const std::vector<cv::Mat> &planes, const cv::Mat &mask, float &scale, float &offset) {
    quantise(planes, mask, encoding_, *logger_);
    scale = encoding_.scale;
    offset = encoding_.offset;
}

void IQTileWriter::encode(const IQTile &tile, IQTileEncoding &encoding) const {
    quantise(tile.planes, tile.mask, encoding, *logger_);
    encode_tile_png(encoding.image, encoding.image_png);
    encode_tile_png(tile.mask, encoding.mask_png);
}

void IQTileWriter::append(const IQTile &tile, const IQTileEncoding &encoding) {
    // Room for the whole record from the start: growing from a small buffer would copy the images again and again.
    // The record's bytes do not depend on the builder's first size.
    flatbuffers::FlatBufferBuilder builder(1024 + encoding.image_png.size() + encoding.mask_png.size());
    const auto image = builder.CreateVector(encoding.image_png);
    const auto mask = builder.CreateVector(encoding.mask_png);
    const IQTileOrigin origin(tile.baseTime.seconds, tile.baseTime.fraction, tile.baseFreq);
    builder.Finish(build_iqs_tile(builder, 0, tile.ti, tile.fi, tile.fes, tile.ci, origin, encoding.scale,
                                  encoding.offset, image, mask));
    files_->append(builder.GetBufferPointer(), builder.GetSize(), [&tile](const TilePlacement &p) {
        return metadatum_copy(
            IQMetadatum(tile.ti, tile.fi, tile.fes, tile.ci, p.start_byte, p.size, p.file_number, p.digest.data()));
    });
}

void IQTileWriter::writeTile(const std::shared_ptr<IQTile> &tile) {
    Stage1StepTimer timer(Stage1Step::ENCODING);
    encode(*tile, encoding_);
    timer.stop();
    append(*tile, encoding_);
}

void IQTileWriter::writeTiles(const std::vector<std::shared_ptr<IQTile>> &tiles) {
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

void IQTileWriter::load_checkpoint(const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                                   int64_t data_pos, uint64_t data_file_number, const std::string &meta_hash) {
    logger_->info("Loading checkpoint for IQTileWriter");
    const std::string data = get_iqs_path(out_dir_, collection_id_, data_file_number, true);
    check_checkpoint_files(get_iqm_path(out_dir_, collection_id_, true), data, meta_path, data_path, meta_size,
                           data_pos);
    files_->resume(data, data_file_number, static_cast<uint64_t>(data_pos), static_cast<uint64_t>(meta_size),
                   meta_hash);
}

void IQTileWriter::start_empty() {
    files_->start_empty();
}

} // namespace zelvane
