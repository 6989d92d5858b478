// Level-0 spectrogram tile writer: quantisation, PNG encoding, tile records and their index.
#include "zelvane/server/level_0/tile0_writer.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zel_metadatum.h"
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
#include <cstring>
#include <exception>
#include <stdexcept>

namespace zelvane {

Tile0Writer::Tile0Writer(const std::string &out_dir, int64_t data_file_number, const std::string &collection_id,
                         TileFileOptions options)
    : Level0TileWriter(Level0TileKind::SPECTROGRAM, get_logger("Stage1Writer"), out_dir, data_file_number,
                       collection_id, std::move(options)) {}

Tile0Writer::~Tile0Writer() {
    finish_tiles_at_end();
}

namespace {

bool all_zero(const uint8_t *bytes, size_t size) {
    // Or-ed 64 bytes at a time, which the compiler turns into a few vector instructions.
    size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        uint64_t words[8];
        std::memcpy(words, bytes + i, sizeof(words));
        if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) != 0)
            return false;
    }
    uint8_t rest = 0;
    for (; i < size; ++i)
        rest |= bytes[i];
    return rest == 0;
}

bool row_is_empty(const cv::Mat &db, const cv::Mat &mask, int r) {
    return all_zero(mask.ptr(r), static_cast<size_t>(mask.cols) * mask.elemSize()) &&
           all_zero(db.ptr(r), static_cast<size_t>(db.cols) * db.elemSize());
}

void quantise(const cv::Mat &db, const cv::Mat &mask, Tile0Encoding &e, spdlog::logger &logger) {
    e.image.create(db.rows, db.cols, CV_8U);
    e.scale = 1;
    e.offset = 0;
    e.min = 0;
    e.max = 0;
    // A tile of a short recording has a few rows of spectra among hundreds of empty ones. An empty row (power and
    // coverage all zero bytes) has no pixel in the covered region and converts to one value throughout, so the
    // region, its ranges and the conversion are worked out over the rows from the first to the last non-empty one.
    const cv::Range rows = rows_with_data(db, mask);
    if (!rows.empty()) {
        cv::threshold(mask.rowRange(rows), e.region, 254, 255, cv::THRESH_BINARY);
        cv::minMaxLoc(e.region, &e.min, &e.max);
    }
    if (e.max == 0) {
        logger.warn("mask all zeros");
        e.min = 0;
        e.image.setTo(128);
        return;
    }
    const cv::Mat db_rows = db.rowRange(rows);
    cv::minMaxLoc(db_rows, &e.min, &e.max, nullptr, nullptr, e.region);
    if (e.min >= e.max) {
        logger.warn("minDB >= maxDB: {} vs {}", e.min, e.max);
        e.image.setTo(128);
        return;
    }
    e.scale = static_cast<float>(255.0 / (e.max - e.min));
    e.offset = static_cast<float>(-e.min * e.scale);
    cv::Mat image_rows = e.image.rowRange(rows);
    db_rows.convertTo(image_rows, CV_8U, e.scale, e.offset);
    if (rows.start == 0 && rows.end == db.rows)
        return;
    // One empty row converted as the others would be, then copied to the rest of them.
    const int empty = rows.start > 0 ? 0 : rows.end;
    cv::Mat converted = e.image.row(empty);
    db.row(empty).convertTo(converted, CV_8U, e.scale, e.offset);
    for (int r = 0; r < db.rows; ++r)
        if (r != empty && (r < rows.start || r >= rows.end))
            converted.copyTo(e.image.row(r));
}

} // namespace

cv::Range rows_with_data(const cv::Mat &db, const cv::Mat &mask) {
    int first = 0;
    while (first < db.rows && row_is_empty(db, mask, first))
        ++first;
    int last = db.rows;
    while (last > first && row_is_empty(db, mask, last - 1))
        --last;
    return {first, last};
}

void Tile0Writer::to_8bit(const cv::Mat &db, const cv::Mat &mask, float &scale, float &offset, double &min,
                          double &max) {
    quantise(db, mask, encoding_, *logger_);
    scale = encoding_.scale;
    offset = encoding_.offset;
    min = encoding_.min;
    max = encoding_.max;
}

namespace {

Tile0Key key_of(const Tile0 &tile) {
    return {tile.ti, tile.fi, tile.tz, tile.fz};
}

} // namespace

void Tile0Writer::encode(const Tile0 &tile, Tile0Encoding &encoding, bool on_worker) const {
    Stage1StepTimer timer(Stage1Step::ENCODING, on_worker);
    quantise(tile.power, tile.mask, encoding, *logger_);
    encode_quantised(key_of(tile), encoding.image, tile.mask, encoding.scale, encoding.offset, encoding, timer);
}

void Tile0Writer::encode_quantised(const Tile0Key &key, const cv::Mat &image, const cv::Mat &mask, float scale,
                                   float offset, Tile0Encoding &encoding, Stage1StepTimer &timer) const {
    encode_tile_png(image, encoding.image_png);
    const std::vector<uint8_t> &mask_png = encoding.mask_png.encode(mask);
    // The record does not depend on where it is written, so it is built (and digested) here, beside the encoding.
    flatbuffers::FlatBufferBuilder &builder = encoding.record;
    builder.Clear();
    const auto image_bytes = builder.CreateVector(encoding.image_png);
    const auto max_image = builder.CreateVector(encoding.image_png);
    const auto mask_bytes = builder.CreateVector(mask_png);
    builder.Finish(build_zls_tile(builder, 0, key.ti, key.fi, static_cast<int32_t>(key.tz),
                                  static_cast<int32_t>(key.fz), scale, offset, image_bytes, max_image, mask_bytes));
    timer.switch_to(Stage1Step::HASHING);
    blake3_digest(builder.GetBufferPointer(), builder.GetSize(), encoding.digest.data());
}

void Tile0Writer::append(const Tile0Key &key, const Tile0Encoding &encoding) {
    files_->append(
        encoding.record.GetBufferPointer(), encoding.record.GetSize(),
        [&key](const TilePlacement &p) {
            return metadatum_copy(ZelMetadatum(key.ti, key.fi, key.tz, key.fz, p.start_byte, p.size,
                                               static_cast<uint64_t>(p.file_number), p.digest.data()));
        },
        &encoding.digest);
}

void Tile0Writer::writeTile(const std::shared_ptr<Tile0> &tile, double &min, double &max) {
    finish_tiles();
    encode(*tile, encoding_, false);
    min = encoding_.min;
    max = encoding_.max;
    append(key_of(*tile), encoding_);
}

void Tile0Writer::writeTiles(const std::vector<std::shared_ptr<Tile0>> &tiles,
                             std::vector<std::pair<double, double>> &ranges) {
    finish_tiles();
    ranges.resize(tiles.size());
    // Tiles are encoded on the workers, one buffer set per slot, and appended here in order as each is ready; a tile
    // that fails to encode fails the write where writeTile would have: after the tiles before it.
    const size_t slots = encode_slots();
    parallel_encodings_.resize(std::min(slots, tiles.size()));
    int64_t appending_ns = 0;
    const auto started = std::chrono::steady_clock::now();
    encoder()->run(
        tiles.size(), slots, [&](size_t item, size_t slot) { encode(*tiles[item], parallel_encodings_[slot], true); },
        [&](size_t item, size_t slot) {
            const auto append_started = std::chrono::steady_clock::now();
            append(key_of(*tiles[item]), parallel_encodings_[slot]);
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

void Tile0Writer::begin_tiles(const std::vector<std::shared_ptr<Tile0>> &tiles,
                              std::vector<std::pair<double, double>> &ranges) {
    const size_t slots = prepare_row(tiles.size(), parallel_encodings_, copies_);
    ranges.assign(tiles.size(), {0.0, 0.0});
    // Quantised now, into the copies (each keeps its buffers from row to row), so that the tiles can be reused.
    begin_row(
        tiles.size(), slots,
        [&](size_t item, size_t slot) {
            Stage1StepTimer worker_timer(Stage1Step::ENCODING, true);
            const Tile0 &tile = *tiles[item];
            Tile0Encoding &scratch = parallel_encodings_[slot];
            Tile0Copy &copy = copies_[item];
            quantise(tile.power, tile.mask, scratch, *logger_);
            copy.key = key_of(tile);
            copy.scale = scratch.scale;
            copy.offset = scratch.offset;
            std::swap(copy.image, scratch.image);
            tile.mask.copyTo(copy.mask);
            ranges[item] = {scratch.min, scratch.max};
        },
        [this](size_t item, size_t slot) {
            const Tile0Copy &copy = copies_[item];
            Stage1StepTimer timer(Stage1Step::ENCODING, true);
            encode_quantised(copy.key, copy.image, copy.mask, copy.scale, copy.offset, parallel_encodings_[slot],
                             timer);
        },
        [this](size_t item, size_t slot) { append(copies_[item].key, parallel_encodings_[slot]); });
}

} // namespace zelvane
