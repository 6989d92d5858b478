// Filling a mosaic from tile records.
#include "zelvane/client/frontend/plane_content.h"

#include "zelvane/common/loggers.h"
#include "zelvane/common/png_header.h"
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
    // The image is emptied first, so every early return below leaves it empty.
    out.release();
    if (png == nullptr || png->size() == 0) {
        return;
    }
    const auto header = read_png_header(png->data(), png->size());
    if (!header || !header->fits(width, height)) {
        return;
    }
    // The Mat header points at the tile's own bytes without copying them, and imdecode only reads
    // through it.
    const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t *>(png->data()));
    try {
        cv::imdecode(bytes, cv::IMREAD_GRAYSCALE, &out);
    } catch (const cv::Exception &) {
        out.release();
    }
}

void check_size(const cv::Mat &image, int32_t width, int32_t height, const char *what) {
    // An empty image has zero rows, so a failed decode is reported here as a wrong height of 0.
    if (image.rows != height) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_zls_data: Decoded {} has wrong height: {} != {}", what, image.rows, height));
    }
    if (image.cols != width) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_zls_data: Decoded {} has wrong width: {} != {}", what, image.cols, width));
    }
}

} // namespace

PlaneContent::PlaneContent(int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger("PlaneContent", name)), tile_width(tile_width), tile_height(tile_height) {}

void PlaneContent::set_slice(const Slice &new_slice, bool clear) {
    slice = new_slice;
    dilated_with = cv::Size();
    // The mosaic size is the tile count times the tile size: frequency indices 2..4 with 256-pixel
    // tiles give 3 * 256 = 768 columns.
    const auto width = static_cast<int32_t>((slice.fi_max - slice.fi_min + 1) * tile_width);
    const auto height = static_cast<int32_t>((slice.ti_max - slice.ti_min + 1) * tile_height);
    logger->debug("set_slice: Setting slice to {}x{}", width, height);
    const cv::Size size(width, height);
    // A buffer is reallocated only when the size changes, and a reused one keeps its old pixels
    // unless `clear` is set.
    if (spectrum.size() != size) {
        spectrum = cv::Mat(size, CV_32FC1);
    }
    if (dilated.size() != size) {
        dilated = cv::Mat(size, CV_32FC1);
    }
    if (mask.size() != size) {
        mask = cv::Mat(size, CV_8UC1);
    }
    // A tile that does not arrive must show as missing, not as what an earlier view left here.
    if (clear) {
        spectrum.setTo(std::numeric_limits<float>::lowest());
        mask.setTo(0);
    }
}

void PlaneContent::clear_tile(int64_t ti, int64_t fi) {
    // The frequency index selects the column and the time index the row; an index outside the
    // slice puts the region outside the mosaic, which OpenCV rejects with an exception.
    const cv::Rect place(static_cast<int32_t>(fi - slice.fi_min) * tile_width,
                         static_cast<int32_t>(ti - slice.ti_min) * tile_height, tile_width, tile_height);
    spectrum(place).setTo(std::numeric_limits<float>::lowest());
    mask(place).setTo(0);
}

void PlaneContent::set_zls_data(const ZLSTile &tile) {
    // The member `decoded` serves as spectrum scratch, and the mask buffer is fresh on each call.
    cv::Mat mask_scratch;
    set_zls_data(tile, decoded, mask_scratch);
}

// This is const yet writes pixels: spectrum(place) is a header sharing the mosaic's buffer, so
// only pixel data changes, and the caller supplies its own scratch buffers.
void PlaneContent::set_zls_data(const ZLSTile &tile, cv::Mat &spectrum_scratch, cv::Mat &mask_scratch) const {
    logger->trace("set_zls_data");
    decode_grey(tile.max_image(), tile_width, tile_height, spectrum_scratch);
    check_size(spectrum_scratch, tile_width, tile_height, "spectrum");
    decode_grey(tile.mask(), tile_width, tile_height, mask_scratch);
    check_size(mask_scratch, tile_width, tile_height, "mask");

    const auto x = static_cast<int32_t>(tile.fi() - slice.fi_min) * tile_width;
    const auto y = static_cast<int32_t>(tile.ti() - slice.ti_min) * tile_height;
    const cv::Rect place(x, y, tile_width, tile_height);
    const float scale = tile.scale();
    // Both images are decoded and size-checked, and the scale is validated, before any pixel is
    // written, so a rejected tile leaves its place in the mosaic as it was.
    if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(tile.offset())) {
        throw std::runtime_error(fmt::format("PlaneContent::set_zls_data: Tile has an unusable scale {} or offset {}",
                                             scale, tile.offset()));
    }
    // convertTo computes grey / scale + shift, which is (grey - offset) / scale: with scale 2,
    // offset 10 and grey 100 the value is 45.
    const float shift = -tile.offset() / scale;
    cv::Mat spectrum_place = spectrum(place);
    // The region already has the target size and type, so convertTo writes into the mosaic itself
    // instead of reallocating the temporary header.
    spectrum_scratch.convertTo(spectrum_place, CV_32F, 1.0 / scale, shift);
    cv::Mat mask_place = mask(place);
    mask_scratch.copyTo(mask_place);
}

} // namespace zelvane
