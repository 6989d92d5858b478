// IQ tile writer: log-magnitude and phase quantisation, PNG encoding, IQ tile records and their index.
#include "zelvane/server/level_0/iq_tile_writer.h"

#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/iq_metadatum.h"
#include "zelvane/common/loggers.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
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

void IQTileWriter::to_8bit(const std::vector<cv::Mat> &planes, const cv::Mat &mask, float &scale, float &offset) {
    if (planes.size() != 2)
        throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
    for (size_t p = 0; p < planes.size(); ++p)
        if (planes[p].type() != CV_32FC2)
            throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", p, planes[p].type()));
    image_.create(planes[0].rows, planes[0].cols, CV_8UC4);
    image_.setTo(cv::Scalar::all(128));
    scale = 1;
    offset = 0;
    cv::threshold(mask, region_, 254, 255, cv::THRESH_BINARY);
    double region_min = 0, region_max = 0;
    cv::minMaxLoc(region_, &region_min, &region_max);
    if (region_max == 0) {
        logger_->warn("mask all zeros");
        return;
    }
    // The range always holds 0, so a tile of small magnitudes keeps its offset at 0.
    double min = 0, max = 0;
    for (size_t p = 0; p < 2; ++p) {
        cv::split(planes[p], parts_.data());
        cv::cartToPolar(parts_[0], parts_[1], magnitude_[p], phase_[p]);
        magnitude_[p] += 1e-10;
        cv::log(magnitude_[p], magnitude_[p]);
        double plane_min = 0, plane_max = 0;
        cv::minMaxLoc(magnitude_[p], &plane_min, &plane_max, nullptr, nullptr, region_);
        if (plane_min >= plane_max) {
            logger_->warn("minVal >= maxVal: {} vs {}", plane_min, plane_max);
            return;
        }
        min = std::min(min, plane_min);
        max = std::max(max, plane_max);
    }
    scale = static_cast<float>(255.0 / (max - min));
    offset = static_cast<float>(-min * scale);
    for (size_t p = 0; p < 2; ++p) {
        magnitude_[p].convertTo(channels_[p], CV_8U, scale, offset);
        phase_[p].convertTo(channels_[2 + p], CV_8U, IQ_PHASE_SCALE, 0);
    }
    cv::merge(channels_.data(), channels_.size(), image_);
}

void IQTileWriter::writeTile(const std::shared_ptr<IQTile> &tile) {
    Stage1StepTimer timer(Stage1Step::ENCODING);
    float scale = 1;
    float offset = 0;
    to_8bit(tile->planes, tile->mask, scale, offset);
    encode_tile_png(image_, image_png_);
    encode_tile_png(tile->mask, mask_png_);

    flatbuffers::FlatBufferBuilder builder(1024);
    const auto image = builder.CreateVector(image_png_);
    const auto mask = builder.CreateVector(mask_png_);
    const IQTileOrigin origin(tile->baseTime.seconds, tile->baseTime.fraction, tile->baseFreq);
    builder.Finish(
        build_iqs_tile(builder, 0, tile->ti, tile->fi, tile->fes, tile->ci, origin, scale, offset, image, mask));

    timer.stop();
    files_->append(builder.GetBufferPointer(), builder.GetSize(), [&tile](const TilePlacement &p) {
        return metadatum_copy(
            IQMetadatum(tile->ti, tile->fi, tile->fes, tile->ci, p.start_byte, p.size, p.file_number, p.digest.data()));
    });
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
