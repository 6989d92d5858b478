// Filling a mosaic from tile records.
#include "zelvane/client/frontend/view/plane_content.h"

#include "zelvane/client/frontend/view/mosaic_memory.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/png_header.h"
#include "zelvane/zls_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvane {
namespace {

// An absent or undecodable image leaves `out` empty, which the size check reports. So does one that claims to be
// larger than a tile: tiles come from servers, and a few bytes could otherwise make the decoder allocate gigabytes.
void decode_grey(const flatbuffers::Vector<uint8_t> *png, int32_t width, int32_t height, cv::Mat &out) {
    out.release();
    if (png == nullptr || png->size() == 0) {
        return;
    }
    const auto header = read_png_header(png->data(), png->size());
    if (!header || !header->fits(width, height)) {
        return;
    }
    const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t *>(png->data()));
    try {
        cv::imdecode(bytes, cv::IMREAD_GRAYSCALE, &out);
    } catch (const cv::Exception &) {
        out.release();
    }
}

void check_size(const cv::Mat &image, int32_t width, int32_t height, const char *what) {
    if (image.rows != height) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_zls_data: Decoded {} has wrong height: {} != {}", what, image.rows, height));
    }
    if (image.cols != width) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_zls_data: Decoded {} has wrong width: {} != {}", what, image.cols, width));
    }
}

// An image of `size` at the start of `store` (one row of `type`), which is replaced only when it is too small.
// The view shares the store's reference count, so a copy of it stays valid whatever happens to the store later.
cv::Mat view_of(cv::Mat &store, cv::Size size, int type) {
    const int64_t pixels = static_cast<int64_t>(size.width) * size.height;
    if (pixels <= 0) {
        return cv::Mat(size, type);
    }
    if (store.type() != type || static_cast<int64_t>(store.total()) < pixels) {
        MosaicMemory::give(store);
        store = MosaicMemory::take(type, pixels);
    }
    return store.colRange(0, static_cast<int>(pixels)).reshape(0, size.height);
}

} // namespace

PlaneContent::PlaneContent(int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger("PlaneContent", name)), tile_width(tile_width), tile_height(tile_height) {}

PlaneContent::~PlaneContent() {
    // The views first, so that the stores are left alone and can go back to the pool.
    spectrum.release();
    dilated.release();
    mask.release();
    for (cv::Mat *store : {&spectrum_store, &dilated_store, &mask_store}) {
        MosaicMemory::give(*store);
    }
}

void PlaneContent::set_slice(const Slice &new_slice, bool clear) {
    slice = new_slice;
    dilated_with = cv::Size();
    const auto width = static_cast<int32_t>((slice.fi_max - slice.fi_min + 1) * tile_width);
    const auto height = static_cast<int32_t>((slice.ti_max - slice.ti_min + 1) * tile_height);
    logger->debug("set_slice: Setting slice to {}x{}", width, height);
    const cv::Size size(width, height);
    const auto refit = [&size](cv::Mat &image, cv::Mat &store, int type) {
        if (image.size() != size) {
            // Let go of the old view first, so that a store that has to grow is not held twice meanwhile.
            image.release();
            image = view_of(store, size, type);
        }
    };
    refit(spectrum, spectrum_store, CV_32FC1);
    refit(dilated, dilated_store, CV_32FC1);
    refit(mask, mask_store, CV_8UC1);
    // A tile that does not arrive must show as missing, not as what an earlier view left here.
    if (clear) {
        spectrum.setTo(std::numeric_limits<float>::lowest());
        mask.setTo(0);
    }
}

void PlaneContent::clear_tile(int64_t ti, int64_t fi) {
    const cv::Rect place(static_cast<int32_t>(fi - slice.fi_min) * tile_width,
                         static_cast<int32_t>(ti - slice.ti_min) * tile_height, tile_width, tile_height);
    spectrum(place).setTo(std::numeric_limits<float>::lowest());
    mask(place).setTo(0);
}

void PlaneContent::set_zls_data(const ZLSTile &tile) {
    cv::Mat mask_scratch;
    set_zls_data(tile, decoded, mask_scratch);
}

void PlaneContent::set_zls_data(const ZLSTile &tile, cv::Mat &spectrum_scratch, cv::Mat &mask_scratch) const {
    logger->trace("set_zls_data");
    decode_grey(tile.max_image(), tile_width, tile_height, spectrum_scratch);
    decode_grey(tile.mask(), tile_width, tile_height, mask_scratch);
    place_decoded(tile.ti(), tile.fi(), spectrum_scratch, mask_scratch, tile.scale(), tile.offset());
}

void PlaneContent::place_decoded(int64_t ti, int64_t fi, const cv::Mat &grey, const cv::Mat &grey_mask, float scale,
                                 float offset) const {
    check_size(grey, tile_width, tile_height, "spectrum");
    check_size(grey_mask, tile_width, tile_height, "mask");
    if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(offset)) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_zls_data: Tile has an unusable scale {} or offset {}", scale, offset));
    }
    const cv::Rect place(static_cast<int32_t>(fi - slice.fi_min) * tile_width,
                         static_cast<int32_t>(ti - slice.ti_min) * tile_height, tile_width, tile_height);
    const float shift = -offset / scale;
    // Headers on the mosaic: convertTo and copyTo write into them in place.
    cv::Mat spectrum_place = spectrum(place);
    grey.convertTo(spectrum_place, CV_32F, 1.0 / scale, shift);
    cv::Mat mask_place = mask(place);
    grey_mask.copyTo(mask_place);
}

} // namespace zelvane
