// Tag files from any bytes, with and without their pictures: tags come from other users through the cloud.
#include <opencv2/core/utility.hpp>

#include "support/fuzz_support.h"
#include "zelvane/common/collection/tag.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    // One thread, so that a finding points at the decoding call rather than a pool worker.
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const auto log = zelvane::fuzz::silent_logger();
    zelvane::parse_tag(bytes, false, log);
    zelvane::parse_tag(bytes, true, log);
    return 0;
}
