// Stored tile records from any bytes: the record check, then the three PNGs decoded into linear power.
#include <flatbuffers/flatbuffers.h>
#include <opencv2/core/utility.hpp>

#include <stdexcept>

#include "support/fuzz_support.h"
#include "zelvane/server/level_n/parent_tile_builder.h"
#include "zelvane/zls_tile_generated.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flatbuffers::Verifier verifier(data, size);
    if (!zelvane::VerifyZLSTileBuffer(verifier))
        return 0;
    zelvane::InflatedZLS out;
    try {
        // The seeds are tiles of 4 x 8 pixels.
        zelvane::inflate_tile(*zelvane::GetZLSTile(data), 4, 8, out);
    } catch (const std::runtime_error &) {
        // Refused records are the expected outcome for most inputs.
    }
    return 0;
}
