// Filling the IQ images of a region from IQ tile records.
#include "zelvane/client/frontend/view/iq_plane_content.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/png_header.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/iqs_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

// The inverse of the Engine's phase quantisation (phase x 255 / 2 pi).
constexpr double PHASE_PER_PIXEL = 0.024639942381096416;

// An absent or undecodable image leaves `out` empty, which the size check reports. So does one that claims to be
// larger than a tile: tiles come from servers, and a few bytes could otherwise make the decoder allocate gigabytes.
void decode(const flatbuffers::Vector<uint8_t> *png, int flags, int32_t width, int32_t height, cv::Mat &out) {
    // The output is emptied first because callers pass the reused `decoded` and `decoded_mask`
    // members. Without this, an image from an earlier tile would survive a failed decode and pass
    // the size check.
    out.release();
    if (png == nullptr || png->size() == 0) {
        return;
    }
    const auto header = read_png_header(png->data(), png->size());
    if (!header || !header->fits(width, height)) {
        return;
    }
    // The Mat header borrows the tile's bytes in place without copying them; the const_cast only
    // satisfies the constructor, and imdecode reads the buffer.
    const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t *>(png->data()));
    try {
        cv::imdecode(bytes, flags, &out);
    } catch (const cv::Exception &) {
        // Corrupt data that throws inside OpenCV ends like an absent image: empty, so check_size
        // turns it into a runtime_error.
        out.release();
    }
}

// An empty image has 0 rows, so a failed decode is caught by the height test first, e.g. "0 !=
// 128" for a 128-row tile.
void check_size(const cv::Mat &image, int32_t width, int32_t height, const char *prefix, const char *what) {
    if (image.rows != height) {
        throw std::runtime_error(
            fmt::format("{}: Decoded {} has wrong height: {} != {}", prefix, what, image.rows, height));
    }
    if (image.cols != width) {
        throw std::runtime_error(
            fmt::format("{}: Decoded {} has wrong width: {} != {}", prefix, what, image.cols, width));
    }
}

} // namespace

IQPlaneContent::IQPlaneContent(int32_t tile_width, int32_t tile_height, const std::string &name)
    : logger(get_child_logger("IQPlaneContent", name)), tile_width(tile_width), tile_height(tile_height) {}

// Time spans grid steps ti_min through ti_max inclusive from the stream origin. Frequency spans
// bins fi_min through fi_max above the channel's lower edge. Example: gridSec 0.5, origin 10, ti
// 2..3 gives [11, 12].
IQPlaneContent::Extent IQPlaneContent::slice_extent(const Slice &slice, const ZLCMetadata &md) {
    if (slice.tz >= md.frontEndSettings.size() || slice.fz >= md.frontEndSettings[slice.tz].channelsHz.size()) {
        throw std::runtime_error(
            fmt::format("IQ slice for a front-end setting {} channel {} the collection lacks", slice.tz, slice.fz));
    }
    const FrontEndSetting &s = md.frontEndSettings[slice.tz];
    const double f_base = s.channelsHz[slice.fz].min;
    const double origin = time_grid(md, slice.tz).origin;
    return {static_cast<double>(slice.ti_min) * md.gridSec + origin,
            static_cast<double>(slice.ti_max + 1) * md.gridSec + origin,
            static_cast<double>(slice.fi_min) * md.gridHz + f_base,
            static_cast<double>(slice.fi_max + 1) * md.gridHz + f_base};
}

// Walks back over neighbouring front-end settings whose centre frequencies agree within 1e-3 Hz;
// the first of them gives the origin. If the next setting continues the stream, the end is moved
// to the following whole grid step past this setting's end. Example: origin 0, end 2.3, gridSec 1
// gives trunc(2.3) + 1 = 3.
IQPlaneContent::TimeGrid IQPlaneContent::time_grid(const ZLCMetadata &md, size_t fes) {
    const std::vector<FrontEndSetting> &settings = md.frontEndSettings;
    // A new stream begins where the tuning (the centre frequency) changes.
    const auto same_stream = [&](size_t a, size_t b) {
        const double ca = (settings[a].freqHz.min + settings[a].freqHz.max) * 0.5;
        const double cb = (settings[b].freqHz.min + settings[b].freqHz.max) * 0.5;
        return std::abs(ca - cb) <= 1e-3;
    };
    size_t first = fes;
    while (first > 0 && same_stream(first - 1, fes)) {
        --first;
    }
    const double origin = settings[first].timeSec.min;
    double end = settings[fes].timeSec.max;
    // The gridSec > 0 test keeps the division defined; otherwise the setting's own end stands.
    if (fes + 1 < settings.size() && same_stream(fes + 1, fes) && md.gridSec > 0.0) {
        end = origin + (std::trunc((end - origin) / md.gridSec) + 1.0) * md.gridSec;
    }
    return {origin, end};
}

void IQPlaneContent::set_slices(const std::vector<Slice> &new_slices, const ZLCMetadata &md) {
    if (new_slices.empty()) {
        throw std::runtime_error("set_slices: slices is empty");
    }
    // All extents are computed before any member changes, so a slice the collection lacks throws
    // with the content unchanged.
    std::vector<Extent> extents;
    for (const Slice &s : new_slices) {
        extents.push_back(slice_extent(s, md));
    }
    slices = new_slices;
    iq.resize(slices.size());
    masks.resize(slices.size());
    // The content's bounds are the union box of all slice extents.
    time_min = extents[0].t0;
    time_max = extents[0].t1;
    freq_min = extents[0].f0;
    freq_max = extents[0].f1;
    for (const Extent &e : extents) {
        time_min = std::min(time_min, e.t0);
        time_max = std::max(time_max, e.t1);
        freq_min = std::min(freq_min, e.f0);
        freq_max = std::max(freq_max, e.f1);
    }
    for (size_t j = 0; j < slices.size(); ++j) {
        const Slice &s = slices[j];
        logger->debug("set_slices: Setting slice to {}x{}", s.fi_max - s.fi_min, s.ti_max - s.ti_min);
        // The width is the number of frequency tiles times tile_width, and the height is the
        // number of time tiles times tile_height. Example: fi 3..4 and ti 0..0 with 256x128 tiles
        // gives 512x128.
        const cv::Size size(static_cast<int>((s.fi_max - s.fi_min + 1) * tile_width),
                            static_cast<int>(tile_height * (s.ti_max - s.ti_min + 1)));
        // Images are reallocated only when their size or type differs, but they are always zeroed.
        // Areas that no tile reaches therefore read as silence with mask 0.
        for (cv::Mat &image : iq[j]) {
            if (image.size() != size || image.type() != CV_32FC2) {
                image = cv::Mat(size, CV_32FC2);
            }
            image.setTo(cv::Scalar::all(0));
        }
        if (masks[j].size() != size || masks[j].type() != CV_8UC1) {
            masks[j] = cv::Mat(size, CV_8UC1);
        }
        masks[j].setTo(0);
    }
}

void IQPlaneContent::set_iq_data(const IQSTile &tile, size_t slice_index) {
    logger->trace("set_iq_data");
    if (slice_index >= slices.size()) {
        throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: No slice {}", slice_index));
    }
    decode(tile.image(), cv::IMREAD_UNCHANGED, tile_width, tile_height, decoded);
    if (!decoded.empty() && decoded.type() != CV_8UC4) {
        decoded.release(); // not the four 8-bit channels of an IQ tile: reported as undecodable
    }
    check_size(decoded, tile_width, tile_height, "IQPlaneContent::set_iq_data", "spectrum");
    decode(tile.mask(), cv::IMREAD_GRAYSCALE, tile_width, tile_height, decoded_mask);
    check_size(decoded_mask, tile_width, tile_height, "IQPlaneContent::set_zls_data", "mask");
    const float scale = tile.scale();
    const float offset = tile.offset();
    // A zero scale would make 1/scale infinite in the magnitude conversion below.
    if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(offset)) {
        throw std::runtime_error(
            fmt::format("IQPlaneContent::set_iq_data: Tile has an unusable scale {} or offset {}", scale, offset));
    }

    const Slice &s = slices[slice_index];
    // The tile's offset inside the slice image. Example: fi 5, fi_min 3, width 256 gives x = 512.
    const auto x = static_cast<int32_t>(tile_width * (tile.fi() - s.fi_min));
    const auto y = static_cast<int32_t>(tile_height * (tile.ti() - s.ti_min));
    const cv::Rect place(x, y, tile_width, tile_height);
    // The intersection equals `place` only when the tile lies wholly inside the slice image. A
    // tile from another range throws instead of writing past the image.
    if ((place & cv::Rect(0, 0, iq[slice_index][0].cols, iq[slice_index][0].rows)) != place) {
        throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: Tile ti {} fi {} lies outside slice {}",
                                             tile.ti(), tile.fi(), slice_index));
    }
    // Channels 0 and 1 hold the log magnitudes of the two IQ channels, and channels 2 and 3 hold
    // their phases.
    cv::split(decoded, parts.data());
    for (int k = 0; k < 2; ++k) {
        // This computes (p - offset) / scale before exp. Example: scale 10, offset 5, pixel 25
        // gives (25 - 5) / 10 = 2, then e^2 ≈ 7.39.
        parts[k].convertTo(magnitude, CV_32F, 1.0 / scale, -offset / scale);
        cv::exp(magnitude, magnitude);
        parts[k + 2].convertTo(phase, CV_32F, PHASE_PER_PIXEL);
        cv::polarToCart(magnitude, phase, re, im);
        const cv::Mat both[2] = {re, im};
        cv::Mat target = iq[slice_index][k](place);
        // `target` is a view into the slice image. Its size and type already match, so merge
        // writes through it rather than reallocating.
        cv::merge(both, 2, target);
    }
    cv::Mat mask_place = masks[slice_index](place);
    // The grayscale mask matches the CV_8UC1 slice mask in size and type, so it is copied straight
    // into the tile's place.
    decoded_mask.copyTo(mask_place);
}

// All four edges are inclusive and are tested against the union box of the slices.
bool IQPlaneContent::covers(const zelvane_plugins::PortalBounds &b) const {
    return b.freq.min >= freq_min && freq_max >= b.freq.max && b.time.min >= time_min && time_max >= b.time.max;
}

} // namespace zelvane
