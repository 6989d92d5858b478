// The bilinear warp of spectrum rows onto the reachable band of a tile's rows.
#include "zelvane/server/level_0/tile_warp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace zelvane {

void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch) {
    const double sy = affine.at<double>(1, 1);
    const double ty = affine.at<double>(1, 2);
    // Tile row y samples source row (y - ty) / sy, which bilinear interpolation draws from only inside
    // (-1, source rows); one row of margin on each side covers the warp's fixed-point rounding.
    const double a = ty - std::abs(sy);
    const double b = ty + sy * static_cast<double>(source.rows);
    const double lo = std::floor(std::min(a, b)) - 1.0;
    const double hi = std::ceil(std::max(a, b)) + 2.0;
    const int first = static_cast<int>(std::clamp(lo, 0.0, static_cast<double>(tile.rows)));
    const int last = static_cast<int>(std::clamp(hi, 0.0, static_cast<double>(tile.rows)));
    if (first >= last) {
        return;
    }
    cv::Mat band_affine = affine.clone();
    band_affine.at<double>(1, 2) = ty - first;
    cv::warpAffine(source, scratch, band_affine, cv::Size(tile.cols, last - first), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, 0);
    cv::Mat band = tile.rowRange(first, last);
    cv::add(band, scratch, band);
}

} // namespace zelvane
