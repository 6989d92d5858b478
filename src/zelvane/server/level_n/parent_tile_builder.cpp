// Decoding stored tiles into linear power and computing parent tiles from their children.
#include "zelvane/server/level_n/parent_tile_builder.h"

#include "zelvane/common/collection/png_header.h"
#include "zelvane/server/level_0/db_factor.h"
#include "zelvane/server/level_0/tile_png_decoder.h"
#include "zelvane/zls_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zelvane {
namespace {

std::string key_text(const ZLSTile &tile) {
    return fmt::format("ti({}) fi({}) tz({}) fz({})", tile.ti(), tile.fi(), tile.tz(), tile.fz());
}

void decode_png(const ZLSTile &tile, const flatbuffers::Vector<uint8_t> *png, const char *what, int rows, int cols,
                cv::Mat &out) {
    if (png == nullptr || png->size() == 0)
        throw std::runtime_error(fmt::format("Tile {} has no {}", key_text(tile), what));
    // Checked before decoding: a damaged record could otherwise claim a picture of gigabytes.
    const auto header = read_png_header(png->data(), png->size());
    if (!header || header->bit_depth > 8)
        throw std::runtime_error(fmt::format("Tile {} holds a {} that is not an 8-bit PNG", key_text(tile), what));
    if (header->width != static_cast<uint32_t>(cols) || header->height != static_cast<uint32_t>(rows))
        throw std::runtime_error("tile sizes are different!");
    if (!decode_tile_png(png->data(), png->size(), rows, cols, out))
        throw std::runtime_error(fmt::format("Tile {} holds a {} that does not decode", key_text(tile), what));
    if (out.rows != rows || out.cols != cols)
        throw std::runtime_error("tile sizes are different!");
}

// Linear power of an 8-bit dB image: exp((pixel / scale - offset / scale) / k), in the steps that give it in single
// precision. A pixel has only 256 values, so the steps are taken once for each value and the image is looked up.
void to_linear(const cv::Mat &pixels, double scale, double offset, cv::Mat &power) {
    thread_local cv::Mat values;
    thread_local cv::Mat table;
    if (values.empty()) {
        values.create(1, 256, CV_8U);
        for (int v = 0; v < 256; ++v)
            values.at<uint8_t>(0, v) = static_cast<uint8_t>(v);
    }
    values.convertTo(table, CV_32F, 1.0 / scale, -offset / scale);
    table.convertTo(table, CV_32F, 1.0 / DB_FACTOR);
    cv::exp(table, table);
    cv::LUT(pixels, table, power);
}

// The mean of two 8-bit values rounded half to even, as the image library's area interpolation rounds it.
inline uint8_t mean_of_two(uint8_t a, uint8_t b) {
    const unsigned sum = unsigned{a} + unsigned{b};
    const unsigned half = sum >> 1;
    return static_cast<uint8_t>(half + (sum & half & 1u));
}

// `count` parent pixels from pairs of child pixels: pixel x of the pair's first member at a[x * step], of its second at
// b[x * step] (step 1: two rows; step 2: neighbours in one row). The mean of the power (the float sum halved), the
// larger maximum (as std::max picks it) and the mean of the mask rounded half to even: in vectors where the machine
// has them, with the same arithmetic pixel by pixel, and the rest one by one.
void halve_pairs(const float *p0, const float *p1, const float *m0, const float *m1, const uint8_t *k0,
                 const uint8_t *k1, int step, int count, float *out_power, float *out_max, uint8_t *out_mask) {
    int x = 0;
#if CV_SIMD
    const cv::v_float32 half = cv::vx_setall_f32(0.5f);
    const int float_lanes = cv::v_float32::nlanes;
    for (; x + float_lanes <= count; x += float_lanes) {
        cv::v_float32 a, b, ma, mb;
        if (step == 1) {
            a = cv::vx_load(p0 + x);
            b = cv::vx_load(p1 + x);
            ma = cv::vx_load(m0 + x);
            mb = cv::vx_load(m1 + x);
        } else {
            cv::v_load_deinterleave(p0 + 2 * x, a, b);
            cv::v_load_deinterleave(m0 + 2 * x, ma, mb);
        }
        cv::v_store(out_power + x, (a + b) * half);
        cv::v_store(out_max + x, cv::v_select(ma < mb, mb, ma));
    }
#endif
    for (; x < count; ++x) {
        out_power[x] = (p0[step * x] + p1[step * x]) * 0.5f;
        out_max[x] = std::max(m0[step * x], m1[step * x]);
    }
    x = 0;
#if CV_SIMD
    const cv::v_uint16 one = cv::vx_setall_u16(1);
    const int byte_lanes = cv::v_uint8::nlanes;
    for (; x + byte_lanes <= count; x += byte_lanes) {
        cv::v_uint8 a, b;
        if (step == 1) {
            a = cv::vx_load(k0 + x);
            b = cv::vx_load(k1 + x);
        } else {
            cv::v_load_deinterleave(k0 + 2 * x, a, b);
        }
        cv::v_uint16 a_low, a_high, b_low, b_high;
        cv::v_expand(a, a_low, a_high);
        cv::v_expand(b, b_low, b_high);
        const cv::v_uint16 sum_low = a_low + b_low;
        const cv::v_uint16 sum_high = a_high + b_high;
        const cv::v_uint16 half_low = sum_low >> 1;
        const cv::v_uint16 half_high = sum_high >> 1;
        cv::v_store(out_mask + x,
                    cv::v_pack(half_low + (sum_low & half_low & one), half_high + (sum_high & half_high & one)));
    }
#endif
    for (; x < count; ++x)
        out_mask[x] = mean_of_two(k0[step * x], k1[step * x]);
}

} // namespace

void inflate_tile(const ZLSTile &tile, int64_t rows, int64_t cols, InflatedZLS &out) {
    const double scale = tile.scale();
    const double offset = tile.offset();
    // A zero scale (absent from the record) or a non-finite one would fill the power with infinities.
    if (!(std::isfinite(scale) && scale > 0.0 && std::isfinite(offset))) {
        throw std::runtime_error(
            fmt::format("Tile {} has an unusable scale {} and offset {}", key_text(tile), scale, offset));
    }
    const int r = static_cast<int>(rows);
    const int c = static_cast<int>(cols);
    out.scale = scale;
    out.offset = offset;
    // The mask image serves as the decoding buffer of the two dB images before it receives the mask itself.
    decode_png(tile, tile.image(), "image", r, c, out.mask);
    to_linear(out.mask, scale, offset, out.power);
    const auto *image = tile.image();
    const auto *max_image = tile.max_image();
    if (max_image != nullptr && image->size() == max_image->size() &&
        std::memcmp(image->data(), max_image->data(), image->size()) == 0) {
        // A level-0 tile stores its image twice; the same bytes decode to the same power.
        out.power.copyTo(out.max_power);
    } else {
        decode_png(tile, max_image, "max image", r, c, out.mask);
        to_linear(out.mask, scale, offset, out.max_power);
    }
    decode_png(tile, tile.mask(), "mask", r, c, out.mask);
}

ParentTileBuilder::ParentTileBuilder(int64_t rows, int64_t cols)
    : rows_(static_cast<int>(rows)), cols_(static_cast<int>(cols)) {
    // Only a tile with an odd number of rows or columns stacks its children; two tiles' worth each then: the children
    // one above the other, or the same memory seen as side by side.
    if (rows_ % 2 != 0 || cols_ % 2 != 0) {
        stacked_power_ = cv::Mat::zeros(2 * rows_, cols_, CV_32F);
        stacked_max_ = cv::Mat::zeros(2 * rows_, cols_, CV_32F);
        stacked_mask_ = cv::Mat::zeros(2 * rows_, cols_, CV_8U);
    }
    power_ = cv::Mat::zeros(rows_, cols_, CV_32F);
    max_ = cv::Mat::zeros(rows_, cols_, CV_32F);
    mask_ = cv::Mat::zeros(rows_, cols_, CV_8U);
    image_ = cv::Mat::zeros(rows_, cols_, CV_8U);
    max_image_ = cv::Mat::zeros(rows_, cols_, CV_8U);
    no_power_ = cv::Mat::zeros(rows_, cols_, CV_8U);
}

void ParentTileBuilder::halve_each(bool along_time, const InflatedZLS *const children[2]) {
    // With an even number of pixels along the zoomed axis no pair straddles the two children, so each child makes its
    // own half of the parent: the same pixels as halving the two side by side, without copying them together.
    const int half_rows = along_time ? rows_ / 2 : rows_;
    const int half_cols = along_time ? cols_ : cols_ / 2;
    for (int c = 0; c < 2; ++c) {
        const cv::Rect place =
            along_time ? cv::Rect(0, c * half_rows, cols_, half_rows) : cv::Rect(c * half_cols, 0, half_cols, rows_);
        cv::Mat power = power_(place);
        cv::Mat mask = mask_(place);
        cv::Mat max = max_(place);
        const InflatedZLS *child = children[c];
        if (child == nullptr) {
            power.setTo(0);
            mask.setTo(0);
            max.setTo(0);
            continue;
        }
        // Each parent pixel is the mean of its two child pixels, and its maximum the larger of the two: what area
        // interpolation of an exact halving gives, bit for bit (the float sum halved; the 8-bit sum halved and
        // rounded half to even), in one pass instead of three.
        const cv::Mat &from_power = child->power;
        const cv::Mat &from_max = child->max_power;
        const cv::Mat &from_mask = child->mask;
        for (int r = 0; r < power.rows; ++r) {
            float *out_power = power.ptr<float>(r);
            float *out_max = max.ptr<float>(r);
            uint8_t *out_mask = mask.ptr<uint8_t>(r);
            if (along_time) {
                const float *p0 = from_power.ptr<float>(2 * r);
                const float *p1 = from_power.ptr<float>(2 * r + 1);
                const float *m0 = from_max.ptr<float>(2 * r);
                const float *m1 = from_max.ptr<float>(2 * r + 1);
                const uint8_t *k0 = from_mask.ptr<uint8_t>(2 * r);
                const uint8_t *k1 = from_mask.ptr<uint8_t>(2 * r + 1);
                halve_pairs(p0, p1, m0, m1, k0, k1, 1, cols_, out_power, out_max, out_mask);
            } else {
                const float *p = from_power.ptr<float>(r);
                const float *m = from_max.ptr<float>(r);
                const uint8_t *k = from_mask.ptr<uint8_t>(r);
                halve_pairs(p, p + 1, m, m + 1, k, k + 1, 2, half_cols, out_power, out_max, out_mask);
            }
        }
    }
}

void ParentTileBuilder::halve_stacked(bool along_time, const InflatedZLS *const children[2]) {
    const cv::Size kernel_size = along_time ? cv::Size(1, 2) : cv::Size(2, 1);
    const int stacked_rows = along_time ? 2 * rows_ : rows_;
    const int stacked_cols = along_time ? cols_ : 2 * cols_;
    cv::Mat power(stacked_rows, stacked_cols, CV_32F, stacked_power_.data);
    cv::Mat max(stacked_rows, stacked_cols, CV_32F, stacked_max_.data);
    cv::Mat mask(stacked_rows, stacked_cols, CV_8U, stacked_mask_.data);
    power.setTo(0);
    max.setTo(0);
    mask.setTo(0);
    for (int c = 0; c < 2; ++c) {
        const InflatedZLS *child = children[c];
        if (child == nullptr)
            continue;
        const cv::Rect place = along_time ? cv::Rect(0, c * rows_, cols_, rows_) : cv::Rect(c * cols_, 0, cols_, rows_);
        child->power.copyTo(power(place));
        child->max_power.copyTo(max(place));
        child->mask.copyTo(mask(place));
    }
    // Halving one axis exactly: each parent pixel is the mean of its two children's pixels.
    cv::resize(power, power_, cv::Size(cols_, rows_), 0, 0, cv::INTER_AREA);
    cv::resize(mask, mask_, cv::Size(cols_, rows_), 0, 0, cv::INTER_AREA);
    // Each pixel takes the larger of itself and its successor, then every other pixel is kept: the larger of each pair.
    const cv::Mat kernel = cv::Mat::ones(kernel_size, CV_8U);
    cv::dilate(max, max, kernel, cv::Point(0, 0), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::resize(max, max_, cv::Size(cols_, rows_), 0, 0, cv::INTER_NEAREST);
}

bool ParentTileBuilder::build(bool along_time, const InflatedZLS *child0, const InflatedZLS *child1,
                              InflatedZLS &parent) {
    if (child0 == nullptr && child1 == nullptr)
        return false;
    // The lowest upper end starts at the smallest positive double, so a parent's range always reaches up to 0 dB.
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::min();
    const InflatedZLS *children[2] = {child0, child1};
    for (const InflatedZLS *child : children) {
        if (child == nullptr)
            continue;
        lo = std::min(lo, -child->offset / child->scale);
        hi = std::max(hi, (255.0 - child->offset) / child->scale);
    }
    if ((along_time ? rows_ : cols_) % 2 == 0)
        halve_each(along_time, children);
    else
        halve_stacked(along_time, children);
    // The parent takes the linear images' buffers and gives its own as the next work images: no copy of them.
    std::swap(power_, parent.power);
    std::swap(max_, parent.max_power);
    for (cv::Mat *work : {&power_, &max_}) {
        // A buffer the parent shared with another image is not written: a fresh one is made instead.
        if (work->u != nullptr && work->u->refcount > 1)
            work->release();
        work->create(rows_, cols_, CV_32F);
    }
    mask_.copyTo(parent.mask);

    const double scale = 255.0 / (hi - lo);
    const double offset = -lo * scale;
    parent.scale = scale;
    parent.offset = offset;

    quantise(parent.power, scale, offset, power_, image_);
    quantise(parent.max_power, scale, offset, max_, max_image_);
    return true;
}

void ParentTileBuilder::quantise(const cv::Mat &power, double scale, double offset, cv::Mat &work, cv::Mat &image) {
    const auto quantise_rows = [&](const cv::Range rows) {
        const cv::Mat from = power.rowRange(rows);
        cv::Mat no_power = no_power_.rowRange(rows);
        cv::Mat db = work.rowRange(rows);
        cv::Mat to = image.rowRange(rows);
        // Pixels without power have no finite logarithm; they are stored as 0.
        cv::compare(from, 0.0, no_power, cv::CMP_LE);
        cv::log(from, db);
        db.convertTo(db, CV_32F, DB_FACTOR);
        db.convertTo(to, CV_8U, scale, offset);
        to.setTo(0, no_power);
    };
    // The image library's vector code leaves no tail in rows of this many pixels, so rows taken apart give the pixels
    // the whole image gives.
    if (cols_ % 64 != 0) {
        quantise_rows(cv::Range(0, rows_));
        return;
    }
    // A row equal to the one above takes its pixels without the logarithms: the uncovered rows of a sparse tile
    // repeat by the thousand. Runs of rows that differ from their predecessors go through in one piece.
    const size_t row_bytes = static_cast<size_t>(cols_) * sizeof(float);
    const auto repeats = [&](int r) { return r > 0 && std::memcmp(power.ptr(r), power.ptr(r - 1), row_bytes) == 0; };
    for (int r = 0; r < rows_;) {
        if (repeats(r)) {
            std::memcpy(image.ptr(r), image.ptr(r - 1), static_cast<size_t>(cols_));
            ++r;
            continue;
        }
        int end = r + 1;
        while (end < rows_ && !repeats(end))
            ++end;
        quantise_rows(cv::Range(r, end));
        r = end;
    }
}

} // namespace zelvane
