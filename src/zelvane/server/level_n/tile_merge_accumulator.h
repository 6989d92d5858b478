// The mask-weighted mean in dB with which the merge folds the tiles that several passes made for one key.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace zelvane {

// Holds one key's merged dB image and merged mask while its tiles are folded in, in file (pass) order.
class TileMergeAccumulator {
public:
    TileMergeAccumulator(int64_t rows, int64_t cols);

    // Starts a key from its first tile: 8-bit dB image with its scale and offset (dB = (pixel - offset) / scale), and
    // its 8-bit mask. Both images must have the accumulator's size.
    void start(const cv::Mat &image, const cv::Mat &mask, double scale, double offset);

    // Folds the next tile in: with wA = merged mask / 255, wN = new mask / 255 and S = wA + wN, the merged dB becomes
    // (merged x wA + new x wN) / S and the merged mask S x 255 (rounded, at most 255). The accumulated tile weighs as
    // its mask, so three full tiles give (dB1 + dB2) / 4 + dB3 / 2. Where both masks are 0 both weights are 0: the
    // pixel keeps no value (0 dB, mask 0) and a later tile that covers it supplies its value alone.
    void fold(const cv::Mat &image, const cv::Mat &mask, double scale, double offset);

    // The merged tile in 8 bits: scale = 255 / (max - min) and offset = -min x scale over the pixels whose merged
    // mask is not 0, both rounded to float32; pixels of mask 0 are stored as 0. Without a covered pixel, or when all
    // covered pixels hold one value, the scale is 1 and the offset -min (0 without a covered pixel), so the stored
    // value still reads back exactly.
    void quantise(cv::Mat &image, float &scale, float &offset);

    const cv::Mat &merged_db() const { return merged_db_; }
    const cv::Mat &merged_mask() const { return merged_mask_; }

private:
    void to_db(const cv::Mat &image, double scale, double offset, cv::Mat &db) const;

    int rows_;
    int cols_;
    cv::Mat merged_db_;   // float32
    cv::Mat merged_mask_; // 8-bit
    cv::Mat new_db_;      // float32
    cv::Mat uncovered_;   // 8-bit
};

} // namespace zelvane
