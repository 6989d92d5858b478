// The block of samples that a GuppiReader fills: its header and the decoded samples of the channels read.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "zelvane/server/level_0/guppi_header.h"

namespace zelvane {

// One per reader, shared by its users and overwritten in place by every read.
struct GuppiBlock {
    GuppiHeader header;
    // Channels read, all time samples per channel (header.block_samples_per_channel), polarisations (NPOL).
    std::array<int64_t, 3> shape{0, 0, 0};
    // Channel-major: for each channel read, for each time sample, for each polarisation.
    std::vector<std::complex<float>> data;
    // -1 when the channel order is inverted, +1 otherwise; fixed by the reader.
    float channel_sign = 1.0f;
    // True when the reader had to skip damaged or truncated data on its way to this block (see
    // GuppiReader::problems); the stream has a hole before it.
    bool after_lost_data = false;

    // Centre frequency in MHz of channel i of the header's band, in this reader's channel order.
    double channel_freq_mhz(int64_t i) const { return header.channel_freq_mhz(i, channel_sign); }
};

} // namespace zelvane
