// GUPPI header cards from any bytes: parsing, the value checks and the derived sizes and times.
#include <cstdio>
#include <vector>

#include "support/fuzz_support.h"
#include "zelvane/server/level_0/guppi_header.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<uint8_t> bytes(data, data + size);
    std::FILE *file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr)
        return 0;
    zelvane::GuppiHeader header;
    // A second header read from where the first ended, as the reader does for the next block.
    if (header.read_header(file, 0)) {
        header.time_of_sample(header.samples_per_channel);
        header.channel_freq_mhz(header.OBSNCHAN - 1, 1.0);
        header.read_header(file, 1);
    }
    std::fclose(file);
    return 0;
}
