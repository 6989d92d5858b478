// The bilinear warp of spectrum rows onto the reachable band of a tile's rows, with an exact shortcut for
// whole-pixel shifts.
#include "zelvane/server/level_0/tile_warp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace zelvane {
namespace {

// The warp finds the source of each tile pixel in fixed point with 1/32 pixel steps, rounding to the nearest step;
// a source position within 1/64 of a pixel of a whole one is therefore taken from that pixel alone, with weight 1.
// Positions within this (smaller) distance are safely such.
constexpr double WHOLE_PIXEL_TOLERANCE = 1.0 / 256.0;

// Whether tile positions 0 .. extent - 1 along one axis all map to whole source positions (position - shift).
bool whole_pixel_shift(double scale, double offset, int extent, int &shift) {
    if (!(scale > 0.0)) {
        return false;
    }
    const double nearest = std::nearbyint(offset);
    if (std::abs(nearest) > 1e9) {
        return false;
    }
    for (const double position : {0.0, static_cast<double>(std::max(extent - 1, 0))}) {
        const double source = (position - offset) / scale;
        if (std::abs(source - (position - nearest)) >= WHOLE_PIXEL_TOLERANCE) {
            return false;
        }
    }
    shift = static_cast<int>(nearest);
    return true;
}

} // namespace

void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch) {
    const double sx = affine.at<double>(0, 0);
    const double tx = affine.at<double>(0, 2);
    const double sy = affine.at<double>(1, 1);
    const double ty = affine.at<double>(1, 2);

    // A whole-pixel shift: every pixel the warp reaches takes one source value with weight 1 (exactly that value, for
    // finite values) and the others 0, so adding the overlapping source block gives the same sums.
    int shift_x = 0;
    int shift_y = 0;
    if (affine.at<double>(0, 1) == 0.0 && affine.at<double>(1, 0) == 0.0 &&
        whole_pixel_shift(sx, tx, tile.cols, shift_x) && whole_pixel_shift(sy, ty, tile.rows, shift_y)) {
        const int x0 = std::max(0, shift_x);
        const int x1 = std::min(tile.cols, shift_x + source.cols);
        const int y0 = std::max(0, shift_y);
        const int y1 = std::min(tile.rows, shift_y + source.rows);
        if (x0 < x1 && y0 < y1) {
            cv::Mat target = tile(cv::Rect(x0, y0, x1 - x0, y1 - y0));
            cv::add(target, source(cv::Rect(x0 - shift_x, y0 - shift_y, x1 - x0, y1 - y0)), target);
        }
        return;
    }

    // Tile row y samples source row (y - ty) / sy, rounded to 1/32 of a row, which bilinear interpolation draws from
    // only inside (-1, source rows): rows y in (ty - sy, ty + sy x rows) can be other than 0. The band takes the whole
    // rows around that range, whose ends receive 0 or the least of a row.
    const double a = ty - std::abs(sy);
    const double b = ty + sy * static_cast<double>(source.rows);
    const double lo = std::floor(std::min(a, b));
    const double hi = std::ceil(std::max(a, b)) + 1.0;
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
