// The bilinear warp of spectrum rows onto the reachable band of a tile's rows, with an exact shortcut for
// whole-pixel shifts.
#include "zelvane/server/level_0/tile_warp.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The tiles have always been made with OpenCV's bilinear warp (INTER_LINEAR, constant border 0); this is that warp
// for a scale and shift, without its general remapping. A tile pixel's source position is found in fixed point: the
// inverse map's offset and each pixel's step from it are rounded to 1/1024 of a pixel, their sum to 1/32. The four taps
// around the position are weighted by the products of (1 - f, f) along each axis, f in 1/32 steps, which floats and
// 15-bit integers hold exactly; taps outside the source count as 0. The sums are taken in the warp's order (the file is
// built without contracting them into fused multiply-adds), so every value is the warp's, bit for bit. Positions are
// kept in 64 bits, so sources of any width are warped at once.
constexpr int STEP_BITS = 10;
constexpr int WEIGHT_BITS = 5;
constexpr int WEIGHT_STEPS = 1 << WEIGHT_BITS;
constexpr int64_t HALF_WEIGHT_STEP = 1 << (STEP_BITS - WEIGHT_BITS - 1);
constexpr int FIXED_WEIGHT_BITS = 15; // 8-bit values are weighted in integers of this many bits
// Beyond this many 1/1024 steps a double no longer holds every step.
constexpr double STEP_LIMIT = 0x1p52;

inline int64_t to_steps(double value) {
    const double steps = value * (1 << STEP_BITS);
    if (!(std::abs(steps) < STEP_LIMIT)) {
        throw std::invalid_argument("a warp's source positions are out of range");
    }
    // Rounded half to even, as the warp rounds; the conversion instruction does it in one step.
#if defined(__SSE2__)
    return _mm_cvtsd_si64(_mm_set_sd(steps));
#else
    return std::llrint(steps);
#endif
}

// A tile row's or column's first tap and the second tap's weight in 1/32 steps, from its position in 1/1024 steps.
// Taps are kept within a pixel of the source's edges: further out they count as 0 all the same.
inline cv::Vec2i tap_of(int64_t steps, int64_t extent) {
    const int64_t position = (steps + HALF_WEIGHT_STEP) >> (STEP_BITS - WEIGHT_BITS);
    const int64_t first = std::clamp<int64_t>(position >> WEIGHT_BITS, -2, extent);
    return {static_cast<int>(first), static_cast<int>(position & (WEIGHT_STEPS - 1))};
}

float weight_float(int steps) {
    return static_cast<float>(steps) / WEIGHT_STEPS;
}

// A tap's value in channel k of CN: 0 outside the source.
template <int CN, typename T> T tap_value(const T *row, int column, int width, int k) {
    return row != nullptr && column >= 0 && column < width ? row[column * CN + k] : T(0);
}

// The weights of a pixel's four taps (upper left, upper right, lower left, lower right), as floats or as 15-bit
// integers.
struct FloatWeights {
    float taps[4];
    FloatWeights(int row_weight, int column_weight) {
        const float lower = weight_float(row_weight);
        const float upper = 1.0f - lower;
        const float right = weight_float(column_weight);
        const float left = 1.0f - right;
        taps[0] = upper * left;
        taps[1] = upper * right;
        taps[2] = lower * left;
        taps[3] = lower * right;
    }
};

struct FixedWeights {
    int taps[4];
    FixedWeights(int row_weight, int column_weight) {
        constexpr int scale = 1 << (FIXED_WEIGHT_BITS - 2 * WEIGHT_BITS);
        const int lower = row_weight * scale;
        const int upper = (WEIGHT_STEPS - row_weight) * scale;
        taps[0] = upper * (WEIGHT_STEPS - column_weight);
        taps[1] = upper * column_weight;
        taps[2] = lower * (WEIGHT_STEPS - column_weight);
        taps[3] = lower * column_weight;
    }
};

// One pixel from its four tap values, added to `out`.
inline void add_pixel(float a, float b, float c, float d, const FloatWeights &w, float &out) {
    out += a * w.taps[0] + b * w.taps[1] + c * w.taps[2] + d * w.taps[3];
}

inline void add_pixel(int a, int b, int c, int d, const FixedWeights &w, uint8_t &out) {
    // The weights sum to 1 << FIXED_WEIGHT_BITS, so the value is at most 255; the add saturates as OpenCV's does.
    const int sum = a * w.taps[0] + b * w.taps[1] + c * w.taps[2] + d * w.taps[3];
    const int value = (sum + (1 << (FIXED_WEIGHT_BITS - 1))) >> FIXED_WEIGHT_BITS;
    out = static_cast<uint8_t>(std::min(out + value, 255));
}

template <typename T> using WeightsOf = std::conditional_t<std::is_same_v<T, float>, FloatWeights, FixedWeights>;

// Adds band columns [from, to) of one row, from source rows `upper` and `lower` (null outside the source), any of
// whose taps may lie outside.
template <typename T, int CN>
void add_edge_columns(const T *upper, const T *lower, int row_weight, const cv::Vec2i *columns, int from, int to,
                      int width, T *out) {
    for (int x = from; x < to; ++x) {
        const int first = columns[x][0];
        const WeightsOf<T> w(row_weight, columns[x][1]);
        for (int k = 0; k < CN; ++k) {
            add_pixel(tap_value<CN>(upper, first, width, k), tap_value<CN>(upper, first + 1, width, k),
                      tap_value<CN>(lower, first, width, k), tap_value<CN>(lower, first + 1, width, k), w,
                      out[x * CN + k]);
        }
    }
}

// Adds band columns [from, to) of one row whose taps all lie inside the source's columns, from the source rows that
// are inside its rows (UPPER, LOWER); a row outside gives taps of 0, added all the same (0 + -0 is 0).
template <typename T, int CN, bool UPPER, bool LOWER>
void add_inner_columns(const T *upper, const T *lower, int row_weight, const cv::Vec2i *columns, int from, int to,
                       bool unit_steps, T *out) {
    const auto tap = [](const T *row, int index) { return row[index]; };
    if (unit_steps && from < to) {
        // Column x takes source columns first + x and first + x + 1 with one weight throughout: a plain stencil the
        // compiler vectorises.
        const WeightsOf<T> w(row_weight, columns[from][1]);
        const T *u = UPPER ? upper + (columns[from][0] - from) * CN : nullptr;
        const T *l = LOWER ? lower + (columns[from][0] - from) * CN : nullptr;
        for (int i = from * CN; i < to * CN; ++i) {
            add_pixel(UPPER ? tap(u, i) : T(0), UPPER ? tap(u, i + CN) : T(0), LOWER ? tap(l, i) : T(0),
                      LOWER ? tap(l, i + CN) : T(0), w, out[i]);
        }
        return;
    }
    for (int x = from; x < to; ++x) {
        const T *u = UPPER ? upper + columns[x][0] * CN : nullptr;
        const T *l = LOWER ? lower + columns[x][0] * CN : nullptr;
        const WeightsOf<T> w(row_weight, columns[x][1]);
        for (int k = 0; k < CN; ++k) {
            add_pixel(UPPER ? tap(u, k) : T(0), UPPER ? tap(u, k + CN) : T(0), LOWER ? tap(l, k) : T(0),
                      LOWER ? tap(l, k + CN) : T(0), w, out[x * CN + k]);
        }
    }
}

template <typename T, int CN>
void add_inner_columns(const T *upper, const T *lower, int row_weight, const cv::Vec2i *columns, int from, int to,
                       bool unit_steps, T *out) {
    if (upper != nullptr && lower != nullptr) {
        add_inner_columns<T, CN, true, true>(upper, lower, row_weight, columns, from, to, unit_steps, out);
    } else if (upper != nullptr) {
        add_inner_columns<T, CN, true, false>(upper, lower, row_weight, columns, from, to, unit_steps, out);
    } else if (lower != nullptr) {
        add_inner_columns<T, CN, false, true>(upper, lower, row_weight, columns, from, to, unit_steps, out);
    } else {
        add_inner_columns<T, CN, false, false>(upper, lower, row_weight, columns, from, to, unit_steps, out);
    }
}

// Adds to `band` the bilinear warp of `source` by the forward map x' = sx x + tx, y' = sy y + ty; `columns` holds
// each band column's taps.
template <typename T, int CN>
void add_warp(const cv::Mat &source, double sx, double tx, double sy, double ty, cv::Mat &band, cv::Mat &columns) {
    // The inverse map, inverted as the warp inverts it.
    double determinant = sx * sy;
    determinant = determinant != 0.0 ? 1.0 / determinant : 0.0;
    const double column_scale = sy * determinant;
    const double row_scale = sx * determinant;
    const double column_offset = -column_scale * tx;
    const double row_offset = -row_scale * ty;

    columns.create(1, band.cols, CV_32SC2);
    auto *taps = columns.ptr<cv::Vec2i>();
    const int64_t offset_steps = to_steps(column_offset);
    const int width = source.cols;
    // The columns whose two taps lie inside the source. Taps are rounded from a linear function of the column, so they
    // move one way along the row, and those columns form one run.
    int inner_from = band.cols;
    int inner_to = band.cols;
    bool unit_steps = true;
    for (int x = 0; x < band.cols; ++x) {
        taps[x] = tap_of(offset_steps + to_steps(column_scale * x), width);
        if (taps[x][0] < 0 || taps[x][0] + 1 >= width) {
            continue;
        }
        if (inner_from == band.cols) {
            inner_from = x;
        } else if (taps[x][0] != taps[x - 1][0] + 1 || taps[x][1] != taps[x - 1][1]) {
            unit_steps = false;
        }
        inner_to = x + 1;
    }
    const auto source_row = [&](int r) { return r >= 0 && r < source.rows ? source.ptr<T>(r) : nullptr; };
    for (int y = 0; y < band.rows; ++y) {
        const cv::Vec2i tap = tap_of(to_steps(row_scale * y + row_offset), source.rows);
        const T *upper = source_row(tap[0]);
        const T *lower = source_row(tap[0] + 1);
        T *out = band.ptr<T>(y);
        add_edge_columns<T, CN>(upper, lower, tap[1], taps, 0, inner_from, width, out);
        add_inner_columns<T, CN>(upper, lower, tap[1], taps, inner_from, inner_to, unit_steps, out);
        add_edge_columns<T, CN>(upper, lower, tap[1], taps, inner_to, band.cols, width, out);
    }
}

} // namespace

void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch) {
    if (affine.at<double>(0, 1) != 0.0 || affine.at<double>(1, 0) != 0.0) {
        throw std::invalid_argument("tiles are warped by a scale and shift, without rotation");
    }
    if (source.type() != tile.type() ||
        (source.type() != CV_32F && source.type() != CV_32FC2 && source.type() != CV_8U)) {
        throw std::invalid_argument("tiles are warped from rows of their own type: 32-bit float (one or two channels) "
                                    "or 8-bit");
    }
    const double sx = affine.at<double>(0, 0);
    const double tx = affine.at<double>(0, 2);
    const double sy = affine.at<double>(1, 1);
    const double ty = affine.at<double>(1, 2);

    // A whole-pixel shift: every pixel the warp reaches takes one source value with weight 1 (exactly that value, for
    // finite values) and the others 0, so adding the overlapping source block gives the same sums.
    int shift_x = 0;
    int shift_y = 0;
    if (whole_pixel_shift(sx, tx, tile.cols, shift_x) && whole_pixel_shift(sy, ty, tile.rows, shift_y)) {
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
    cv::Mat band = tile.rowRange(first, last);
    if (source.type() == CV_32F) {
        add_warp<float, 1>(source, sx, tx, sy, ty - first, band, scratch);
    } else if (source.type() == CV_32FC2) {
        add_warp<float, 2>(source, sx, tx, sy, ty - first, band, scratch);
    } else {
        add_warp<uint8_t, 1>(source, sx, tx, sy, ty - first, band, scratch);
    }
}

} // namespace zelvane
