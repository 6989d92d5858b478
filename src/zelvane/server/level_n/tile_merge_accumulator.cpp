// Mask-weighted folding of one key's tiles and the 8-bit quantisation of the result.
#include "zelvane/server/level_n/tile_merge_accumulator.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvane {
namespace {

// Throws when a tile's image or mask differs from the accumulator's size or 8-bit type, so the row
// loops in fold never step past the end of a row. The message gives the sizes as width by height.
void check_size(const cv::Mat &image, int rows, int cols, int type, const char *what) {
    if (image.rows != rows || image.cols != cols || image.type() != type) {
        throw std::runtime_error(fmt::format("Merged tile {} is {}x{} of type {}, expected {}x{} of type {}", what,
                                             image.cols, image.rows, image.type(), cols, rows, type));
    }
}

} // namespace

TileMergeAccumulator::TileMergeAccumulator(int64_t rows, int64_t cols)
    : rows_(static_cast<int>(rows)), cols_(static_cast<int>(cols)) {
    merged_db_ = cv::Mat::zeros(rows_, cols_, CV_32F);
    merged_mask_ = cv::Mat::zeros(rows_, cols_, CV_8U);
    new_db_ = cv::Mat::zeros(rows_, cols_, CV_32F);
    uncovered_ = cv::Mat::zeros(rows_, cols_, CV_8U);
}

// convertTo computes pixel x (1 / scale) - offset / scale, which equals (pixel - offset) / scale.
// For example, with scale 5.1 and offset 204, pixel 255 reads back as 10 dB and pixel 0 as -40 dB.
void TileMergeAccumulator::to_db(const cv::Mat &image, double scale, double offset, cv::Mat &db) const {
    check_size(image, rows_, cols_, CV_8U, "image");
    image.convertTo(db, CV_32F, 1.0 / scale, -offset / scale);
}

void TileMergeAccumulator::start(const cv::Mat &image, const cv::Mat &mask, double scale, double offset) {
    check_size(mask, rows_, cols_, CV_8U, "mask");
    to_db(image, scale, offset, merged_db_);
    mask.copyTo(merged_mask_);
}

void TileMergeAccumulator::fold(const cv::Mat &image, const cv::Mat &mask, double scale, double offset) {
    check_size(mask, rows_, cols_, CV_8U, "mask");
    to_db(image, scale, offset, new_db_);
    constexpr float inv255 = static_cast<float>(0.00392156862745098);
    for (int r = 0; r < rows_; ++r) {
        float *merged = merged_db_.ptr<float>(r);
        uint8_t *merged_mask = merged_mask_.ptr<uint8_t>(r);
        const float *fresh = new_db_.ptr<float>(r);
        const uint8_t *fresh_mask = mask.ptr<uint8_t>(r);
        for (int c = 0; c < cols_; ++c) {
            // The weights are the masks mapped onto 0 to 1. Their sum S reaches 2 where both masks
            // are full, and the mask line below saturates that 510 to 255.
            float wa = static_cast<float>(merged_mask[c]) * inv255;
            float wn = static_cast<float>(fresh_mask[c]) * inv255;
            const float s = wa + wn;
            // 0 / 0 has no value; with both weights 0 no NaN can reach this pixel or any later fold.
            if (s > 0.0f) {
                wa = wa / s;
                wn = wn / s;
            } else {
                wa = 0.0f;
                wn = 0.0f;
            }
            merged[c] = merged[c] * wa + fresh[c] * wn;
            merged_mask[c] = cv::saturate_cast<uint8_t>(s * 255.0f);
        }
    }
}

void TileMergeAccumulator::quantise(cv::Mat &image, float &scale, float &offset) {
    // uncovered_ marks the pixels whose merged mask is 0. minMaxLoc then looks only at
    // non-zero-mask pixels, so the values of uncovered pixels never widen the range.
    cv::compare(merged_mask_, 0, uncovered_, cv::CMP_EQ);
    double min = 0.0;
    double max = 0.0;
    const bool covered = cv::countNonZero(uncovered_) < rows_ * cols_;
    if (covered) {
        cv::minMaxLoc(merged_db_, &min, &max, nullptr, nullptr, merged_mask_);
    }
    // The scale is stored in single precision: a spread too narrow for it (255 / spread beyond the largest float)
    // counts as flat.
    const double wanted = covered && max > min ? 255.0 / (max - min) : 0.0;
    // Example: covered values from -40 to 10 dB give scale 255 / 50 = 5.1 and offset 204, so -40
    // maps to 0 and 10 maps to 255.
    if (std::isfinite(wanted) && wanted > 0.0 && wanted <= std::numeric_limits<float>::max()) {
        scale = static_cast<float>(wanted);
        offset = static_cast<float>(-min * static_cast<double>(scale));
    } else {
        scale = 1.0f;
        offset = static_cast<float>(-min);
    }
    // convertTo rounds and saturates dB x scale + offset into 0..255; the uncovered pixels are
    // then overwritten with 0.
    merged_db_.convertTo(image, CV_8U, scale, offset);
    image.setTo(0, uncovered_);
}

} // namespace zelvane
