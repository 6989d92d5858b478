// IQ tile writer: log-magnitude and phase quantisation, PNG encoding, IQ tile records and their index.
#include "zelvane/server/level_0/iq_tile_writer.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace zelvane {

IQTileWriter::IQTileWriter(const std::string &out_dir, int64_t data_file_number, const std::string &collection_id,
                           TileFileOptions options)
    : Level0TileWriter(Level0TileKind::IQ, get_logger("IQWriter"), out_dir, data_file_number, collection_id,
                       std::move(options)) {}

namespace {

void quantise(const std::vector<cv::Mat> &planes, const cv::Mat &mask, IQTileEncoding &e, spdlog::logger &logger) {
    // Exactly two polarisation planes of CV_32FC2 are accepted, since the image has two magnitude
    // and two phase channels.
    if (planes.size() != 2)
        throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
    for (size_t p = 0; p < planes.size(); ++p)
        if (planes[p].type() != CV_32FC2)
            throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", p, planes[p].type()));
    e.image.create(planes[0].rows, planes[0].cols, CV_8UC4);
    // The defaults are what a tile with no fully covered pixel, or with a flat magnitude, is
    // written as: 128 in all four channels, scale 1 and offset 0.
    e.image.setTo(cv::Scalar::all(128));
    e.scale = 1;
    e.offset = 0;
    // Only pixels of 255 survive the threshold at 254, so partly covered pixels take no part in
    // the range.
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
        // The parts split into real and imaginary, and cartToPolar gives their magnitude and their
        // phase in radians.
        cv::cartToPolar(e.parts[0], e.parts[1], e.magnitude[p], e.phase[p]);
        // Adding 1e-10 keeps the log of a zero sample finite, at about -23.03.
        e.magnitude[p] += 1e-10;
        cv::log(e.magnitude[p], e.magnitude[p]);
        double plane_min = 0, plane_max = 0;
        // The range is measured only over fully covered pixels.
        cv::minMaxLoc(e.magnitude[p], &plane_min, &plane_max, nullptr, nullptr, e.region);
        if (plane_min >= plane_max) {
            logger.warn("minVal >= maxVal: {} vs {}", plane_min, plane_max);
            return;
        }
        min = std::min(min, plane_min);
        max = std::max(max, plane_max);
    }
    // The range maps onto 0..255. For example, log magnitudes in [-2, 3] give scale 51 and offset
    // 102, so -2 goes to 0, 0 to 102 and 3 to 255.
    e.scale = static_cast<float>(255.0 / (max - min));
    e.offset = static_cast<float>(-min * e.scale);
    for (size_t p = 0; p < 2; ++p) {
        e.magnitude[p].convertTo(e.channels[p], CV_8U, e.scale, e.offset);
        // The phase is scaled by IQ_PHASE_SCALE with no offset. convertTo to CV_8U saturates
        // values outside 0..255.
        e.phase[p].convertTo(e.channels[2 + p], CV_8U, IQ_PHASE_SCALE, 0);
    }
    // The channel order is the magnitude of polarisations 0 and 1, then the phase of polarisations
    // 0 and 1.
    cv::merge(e.channels.data(), e.channels.size(), e.image);
}

} // namespace

void IQTileWriter::to_8bit(const std::vector<cv::Mat> &planes, const cv::Mat &mask, float &scale, float &offset) {
    // This overwrites the writer's own encoding_ buffers, which writeTile also uses.
    quantise(planes, mask, encoding_, *logger_);
    scale = encoding_.scale;
    offset = encoding_.offset;
}

IQTileWriter::~IQTileWriter() {
    // Any row begun in the background is completed before the writer goes away.
    finish_tiles_at_end();
}

namespace {

void copy_key(const IQTile &tile, IQTileCopy &copy) {
    copy.ti = tile.ti;
    copy.fi = tile.fi;
    copy.fes = tile.fes;
    copy.ci = tile.ci;
    copy.baseTime = tile.baseTime;
    copy.baseFreq = tile.baseFreq;
}

} // namespace

void IQTileWriter::encode_copy(const IQTileCopy &copy, IQTileEncoding &encoding) const {
    Stage1StepTimer timer(Stage1Step::ENCODING);
    // png_of may return a shared cached buffer instead of filling `encoding`, so the reference it
    // returns is used and not encoding.image_png.
    const std::vector<uint8_t> &image_png = png_of(copy.image, encoding.image_png);
    const std::vector<uint8_t> &mask_png = png_of(copy.mask, encoding.mask_png);
    // The record does not depend on where it is written, so it is built (and digested) here, beside the encoding.
    flatbuffers::FlatBufferBuilder &builder = encoding.record;
    // The builder is reused from tile to tile and only cleared here.
    builder.Clear();
    const auto image = builder.CreateVector(image_png);
    const auto mask = builder.CreateVector(mask_png);
    const IQTileOrigin origin(copy.baseTime.seconds, copy.baseTime.fraction, copy.baseFreq);
    builder.Finish(
        build_iqs_tile(builder, 0, copy.ti, copy.fi, copy.fes, copy.ci, origin, copy.scale, copy.offset, image, mask));
    timer.switch_to(Stage1Step::HASHING);
    // The digest covers the finished record bytes, and append_record passes it on with the record.
    blake3_digest(builder.GetBufferPointer(), builder.GetSize(), encoding.digest.data());
}

namespace {

// True when every pixel of the (continuous) image holds the bytes of its first pixel: the bytes then equal themselves
// shifted by one pixel. Stops at the first difference, so a noisy image costs next to nothing.
bool uniform(const cv::Mat &image) {
    // An empty or non-continuous image is treated as not uniform and encoded on its own.
    if (image.empty() || !image.isContinuous()) {
        return false;
    }
    const size_t pixel = image.elemSize();
    const size_t bytes = image.total() * pixel;
    // The image is uniform when it equals itself shifted by one pixel. For example, with 3 pixels
    // of 4 bytes, bytes 0..7 are compared with bytes 4..11, which are equal only if pixels 0, 1
    // and 2 are. A single-pixel image compares zero bytes and counts as uniform.
    return std::memcmp(image.data, image.data + pixel, bytes - pixel) == 0;
}

} // namespace

const std::vector<uint8_t> &IQTileWriter::png_of(const cv::Mat &image, std::vector<uint8_t> &out) const {
    if (!uniform(image)) {
        encode_tile_png(image, out);
        return out;
    }
    // Encoding is deterministic, so the bytes of one such image are those of every other.
    auto key = std::make_tuple(image.rows, image.cols, image.type(),
                               std::vector<uint8_t>(image.data, image.data + image.elemSize()));
    // png_of is const but fills the shared cache, so lookups and inserts are serialised.
    const std::lock_guard lock(uniform_mutex_);
    auto found = uniform_pngs_.find(key);
    if (found == uniform_pngs_.end()) {
        std::vector<uint8_t> png;
        encode_tile_png(image, png);
        found = uniform_pngs_.emplace(std::move(key), std::move(png)).first;
    }
    return found->second;
}

void IQTileWriter::append_record(const IQTileCopy &copy, const IQTileEncoding &encoding) {
    files_->append(
        encoding.record.GetBufferPointer(), encoding.record.GetSize(),
        [&copy](const TilePlacement &p) {
            // The metadatum is built from where the record landed, which only files_->append
            // knows.
            return metadatum_copy(
                IQMetadatum(copy.ti, copy.fi, copy.fes, copy.ci, p.start_byte, p.size, p.file_number, p.digest.data()));
        },
        &encoding.digest);
}

void IQTileWriter::writeTile(const std::shared_ptr<IQTile> &tile) {
    // Any row begun by begin_tiles completes before this tile is encoded and appended, so its
    // record follows that row's records.
    finish_tiles();
    IQTileCopy copy;
    {
        Stage1StepTimer timer(Stage1Step::ENCODING);
        quantise(tile->planes, tile->mask, encoding_, *logger_);
        copy_key(*tile, copy);
        copy.scale = encoding_.scale;
        copy.offset = encoding_.offset;
        // cv::Mat assignment shares the pixel data, so copy.image is encoding_.image until the
        // next quantise.
        copy.image = encoding_.image;
        copy.mask = tile->mask;
    }
    encode_copy(copy, encoding_);
    append_record(copy, encoding_);
}

void IQTileWriter::writeTiles(const std::vector<std::shared_ptr<IQTile>> &tiles) {
    // The synchronous path is the background path followed at once by the wait.
    begin_tiles(tiles);
    finish_tiles();
}

void IQTileWriter::begin_tiles(const std::vector<std::shared_ptr<IQTile>> &tiles) {
    // prepare_row gives the number of parallel slots. Each slot has its own encoding scratch, and
    // each tile has its own copy.
    const size_t slots = prepare_row(tiles.size(), parallel_encodings_, copies_);
    // Quantised now, into the copies (each keeps its buffers from row to row), so that the tiles can be reused.
    begin_row(
        tiles.size(), slots,
        [&](size_t item, size_t slot) {
            Stage1StepTimer worker_timer(Stage1Step::ENCODING);
            const IQTile &tile = *tiles[item];
            IQTileEncoding &scratch = parallel_encodings_[slot];
            IQTileCopy &copy = copies_[item];
            quantise(tile.planes, tile.mask, scratch, *logger_);
            copy_key(tile, copy);
            copy.scale = scratch.scale;
            copy.offset = scratch.offset;
            // The swap gives the copy the quantised image and gives the scratch the copy's old
            // buffer, so no pixels are copied and both keep their allocations.
            std::swap(copy.image, scratch.image);
            // The mask is copied deeply, because the tile may be reused as soon as begin_tiles
            // returns.
            tile.mask.copyTo(copy.mask);
        },
        [this](size_t item, size_t slot) { encode_copy(copies_[item], parallel_encodings_[slot]); },
        [this](size_t item, size_t slot) { append_record(copies_[item], parallel_encodings_[slot]); });
}

} // namespace zelvane
