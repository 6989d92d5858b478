// Level-0 spectrogram tile writer: quantisation, PNG encoding, tile records and their index.
#include "zelvane/server/level_0/tile0_writer.h"

#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/zel_metadatum.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"
#include "zelvane/zls_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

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

void Tile0Writer::to_8bit(const cv::Mat &db, const cv::Mat &mask, float &scale, float &offset, double &min,
                          double &max) {
    image_.create(db.rows, db.cols, CV_8U);
    image_.setTo(128);
    scale = 1;
    offset = 0;
    cv::threshold(mask, region_, 254, 255, cv::THRESH_BINARY);
    cv::minMaxLoc(region_, &min, &max);
    if (max == 0) {
        logger_->warn("mask all zeros");
        return;
    }
    cv::minMaxLoc(db, &min, &max, nullptr, nullptr, region_);
    if (min >= max) {
        logger_->warn("minDB >= maxDB: {} vs {}", min, max);
        return;
    }
    scale = static_cast<float>(255.0 / (max - min));
    offset = static_cast<float>(-min * scale);
    db.convertTo(image_, CV_8U, scale, offset);
}

void Tile0Writer::writeTile(const std::shared_ptr<Tile0> &tile, double &min, double &max) {
    Stage1StepTimer timer(Stage1Step::ENCODING);
    float scale = 1;
    float offset = 0;
    to_8bit(tile->power, tile->mask, scale, offset, min, max);
    encode_tile_png(image_, image_png_);
    encode_tile_png(tile->mask, mask_png_);

    flatbuffers::FlatBufferBuilder builder(1024);
    const auto image = builder.CreateVector(image_png_);
    const auto max_image = builder.CreateVector(image_png_);
    const auto mask = builder.CreateVector(mask_png_);
    builder.Finish(build_zls_tile(builder, 0, tile->ti, tile->fi, static_cast<int32_t>(tile->tz),
                                  static_cast<int32_t>(tile->fz), scale, offset, image, max_image, mask));

    timer.stop();
    files_->append(builder.GetBufferPointer(), builder.GetSize(), [&tile](const TilePlacement &p) {
        return metadatum_copy(ZelMetadatum(tile->ti, tile->fi, tile->tz, tile->fz, p.start_byte, p.size,
                                           static_cast<uint64_t>(p.file_number), p.digest.data()));
    });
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
