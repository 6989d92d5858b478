// Spectrogram tile records from any bytes, as the view's assembler takes them: the record check, the index check,
// then the PNG header checks and the decoding of both pictures into one tile of the mosaic.
#include <flatbuffers/flatbuffers.h>
#include <opencv2/core/utility.hpp>

#include <exception>

#include "support/fuzz_support.h"
#include "zelvane/client/frontend/view/plane_content.h"
#include "zelvane/zls_tile_generated.h"

namespace {

// The seeds are tiles of 8 x 4 pixels (frequency x time) at time and frequency index 0.
zelvane::PlaneContent &content() {
    // Made in place: a mosaic owns its pooled memory and is neither copied nor moved.
    static zelvane::PlaneContent mosaic(8, 4, "fuzz");
    static const bool sliced = [] {
        mosaic.set_slice(zelvane::Slice({0, 0}, {0, 0}, 0, 0));
        return true;
    }();
    (void)sliced;
    return mosaic;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flatbuffers::Verifier verifier(data, size);
    if (!zelvane::VerifyZLSTileBuffer(verifier))
        return 0;
    const zelvane::ZLSTile &tile = *zelvane::GetZLSTile(data);
    if (tile.ti() != 0 || tile.fi() != 0)
        return 0;
    try {
        content().set_zls_data(tile);
    } catch (const std::exception &) {
        // Refused pictures are the expected outcome for most inputs.
    }
    return 0;
}
