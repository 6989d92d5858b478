// IQ tile records from any bytes, as the IQ assembler takes them from a backend: the backend's record check (digests
// off), then the PNG header checks and the decoding of the picture and mask into one tile of a slice.
#include <opencv2/core/utility.hpp>

#include <exception>
#include <vector>

#include "support/fuzz_support.h"
#include "zelvane/client/backends/tile_bytes_check.h"
#include "zelvane/client/frontend/view/iq_plane_content.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/iqs_tile_generated.h"

namespace {

// The seeds are tiles of 8 x 4 pixels (frequency bins x time rows) at time and frequency index 0 of setting 0,
// channel 0.
zelvane::IQPlaneContent &content() {
    static zelvane::IQPlaneContent slice = [] {
        auto md = zelvane::fuzz::fixed_collection();
        md->frontEndSettings = {{{0.0, 0.5}, {0.0, 2000.0}, {{0.0, 1000.0}}}};
        zelvane::IQPlaneContent made(8, 4, "fuzz");
        made.set_slices({zelvane::Slice({0, 0}, {0, 0}, 0, 0)}, *md);
        return made;
    }();
    return slice;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The backend reads each tile into a vector of its own, so the record starts aligned.
    std::vector<uint8_t> bytes(data, data + size);
    static const auto logger = zelvane::fuzz::silent_logger();
    zelvane::check_tile_bytes(*logger, "get_iq", true, false, "fuzz", zelvane::TileDigest{}, "tile", bytes);
    if (bytes.empty())
        return 0;
    const zelvane::IQSTile *tile = zelvane::GetIQSTile(bytes.data());
    if (tile->image() == nullptr || tile->mask() == nullptr || tile->ti() != 0 || tile->fi() != 0)
        return 0;
    try {
        content().set_iq_data(*tile, 0);
    } catch (const std::exception &) {
        // Refused pictures are the expected outcome for most inputs.
    }
    return 0;
}
