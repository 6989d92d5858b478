// Whole raw files from any bytes: headers, block data of every sample width, truncation and damaged blocks.
#include "support/fuzz_support.h"
#include "zelvane/server/level_0/guppi_block.h"
#include "zelvane/server/level_0/guppi_reader.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto path = zelvane::fuzz::scratch_dir() / "input.0000.raw";
    zelvane::fuzz::write_bytes(path, data, size);
    // The first byte picks the options and the channels, so that every read path is reached.
    const uint8_t choice = size > 0 ? data[0] : 0;
    zelvane::GuppiReader reader(path.string(), choice & 1, choice & 2);
    for (int block = 0; block < 8 && reader.advance_block(true, (choice >> 2) & 3, (choice >> 4) & 3); ++block) {
        if (auto held = reader.get_block_ptr())
            (void)held->data.size();
    }
    reader.skip_to_block(0, 2);
    return 0;
}
