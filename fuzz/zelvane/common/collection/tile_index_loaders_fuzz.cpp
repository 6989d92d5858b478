// Tile index files (".zlm" and ".iqm") from any bytes, with and without duplicates allowed.
#include "support/fuzz_support.h"
#include "zelvane/common/collection/tile_index_loaders.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const auto log = zelvane::fuzz::silent_logger();
    const int64_t limit = size > 0 ? data[0] * 88 : 0;
    zelvane::loadZLM(bytes, true, log, 0, "");
    zelvane::loadZLM(bytes, false, log, limit, "");
    zelvane::loadIQM(bytes, true, log, limit, "");
    zelvane::loadIQM(bytes, false, log, 0, "");
    return 0;
}
