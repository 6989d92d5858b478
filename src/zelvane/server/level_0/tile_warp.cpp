// The bilinear warp of spectrum rows onto the reachable band of a tile's rows, with an exact shortcut for
// whole-pixel shifts and slices for sources wider than OpenCV's warp takes.
#include "zelvane/server/level_0/tile_warp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

// The warp turns the inverse map's column offset into a whole number of these steps (1/1024 of a pixel) and adds a
// whole number of steps per tile column, all in 32-bit integers.
constexpr double WARP_STEPS_PER_PIXEL = 1024.0;
// Keeps offset plus column steps well inside 32 bits.
constexpr double WARP_STEP_RANGE = 1 << 30;
// Source columns on either side of a tile column's nominal source position that its two bilinear taps can reach:
// the fixed-point position lies within 1/32 + 1/1024 of the nominal one.
constexpr int TAP_REACH = 2;

// Adds to `band` the warp of a source wider than one warp takes. Each tile column is warped from the slice that
// holds the source columns its taps reach; the slices overlap by the reach, so every tap a whole warp would take
// lies inside the slice (or outside the source at the same edge, giving the same border 0). The slice's inverse map
// keeps the whole warp's column offset in fixed point, moved by the slice's first column, a whole number of pixels,
// and warps onto the band from column 0, so every tile column samples exactly where a whole warp samples it.
void warp_add_slices(const cv::Mat &source, const cv::Mat &band_affine, cv::Mat &band, cv::Mat &scratch,
                     int max_source_columns) {
    if (max_source_columns < 4 * TAP_REACH) {
        throw std::invalid_argument("warp slices need at least 8 source columns");
    }
    if (band_affine.at<double>(0, 1) != 0.0 || band_affine.at<double>(1, 0) != 0.0) {
        throw std::invalid_argument("a source this wide is warped in slices, which takes no rotation");
    }
    cv::Mat inverse;
    cv::invertAffineTransform(band_affine, inverse);
    const double per_column = inverse.at<double>(0, 0); // source columns per tile column
    const double origin = inverse.at<double>(0, 2);     // source column of tile column 0
    const int step = max_source_columns - 2 * TAP_REACH;
    const int slices = (source.cols + step - 1) / step;
    const auto slice_of = [&](int x) {
        const double position = std::floor(origin + per_column * x);
        if (!std::isfinite(position)) {
            return 0;
        }
        return static_cast<int>(std::clamp(std::floor(position / step), 0.0, static_cast<double>(slices - 1)));
    };

    cv::Mat slice_inverse = inverse.clone();
    for (int x = 0; x < band.cols;) {
        const int slice = slice_of(x);
        int end = x + 1;
        while (end < band.cols && slice_of(end) == slice) {
            ++end;
        }
        const int first = std::max(0, slice * step - TAP_REACH);
        const int last = std::min(source.cols, (slice + 1) * step + TAP_REACH);
        const cv::Mat part = source.colRange(first, last);
        if ((std::abs(origin - first) + std::abs(per_column) * end) * WARP_STEPS_PER_PIXEL < WARP_STEP_RANGE) {
            slice_inverse.at<double>(0, 2) =
                (cvRound(origin * WARP_STEPS_PER_PIXEL) - WARP_STEPS_PER_PIXEL * first) / WARP_STEPS_PER_PIXEL;
            cv::warpAffine(part, scratch, slice_inverse, cv::Size(end, band.rows),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
            cv::Mat target = band.colRange(x, end);
            cv::add(target, scratch.colRange(x, end), target);
        } else {
            // A million source columns or more before this slice's tile columns: the steps from column 0 would not
            // fit, so the slice's tile columns are warped on their own (the same positions, rounded afresh).
            slice_inverse.at<double>(0, 2) = origin + per_column * x - first;
            cv::warpAffine(part, scratch, slice_inverse, cv::Size(end - x, band.rows),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
            cv::Mat target = band.colRange(x, end);
            cv::add(target, scratch, target);
        }
        x = end;
    }
}

} // namespace

void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch,
                   int max_source_columns) {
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
    cv::Mat band = tile.rowRange(first, last);
    if (source.cols > max_source_columns) {
        warp_add_slices(source, band_affine, band, scratch, max_source_columns);
        return;
    }
    cv::warpAffine(source, scratch, band_affine, cv::Size(tile.cols, last - first), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, 0);
    cv::add(band, scratch, band);
}

} // namespace zelvane
