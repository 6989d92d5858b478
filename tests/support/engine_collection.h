// A real collection made by the Engine's stages one to three (spectra and level-0 tiles, merge, pyramid) from
// synthetic raw files with tones at known times and frequencies, for tests and benchmarks of the readers.
#pragma once

#include "support/guppi_writer.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::test {

// Raw files one after the other without gaps, each `blocks_per_file` blocks of 1024 samples with its own tones;
// channels of 1 MHz around 1500 MHz, 64-bin spectra 32 samples apart: a bin is 15625 Hz and a spectrum row 32 us.
struct EngineCollectionSpec {
    std::vector<std::vector<GuppiTone>> file_tones{{}, {}};
    int64_t blocks_per_file = 8;
    int64_t channels = 4;
    bool iq = false;                    // also IQ tiles
    std::string raw_stem = "synthetic"; // raw file n is "{raw_stem}.{n:04}.raw"
    int32_t tile = 32;                  // tile width and height in pixels
    double noise_rms = 3.0;
};

struct EngineCollection {
    std::shared_ptr<ZLCMetadata> metadata; // extent from the level-0 tiles, zoom limits from the pyramid, a fresh
                                           // uuid and key
    std::string folder;                    // holds "{basename}.zlm" and "{basename}-{n}.zls"
    double sample_rate_hz = 0.0;
    double bin_hz = 0.0;
    double row_sec = 0.0;
    std::vector<double> file_start_sec; // Unix seconds of each file's first sample, and the end of the last
    std::vector<double> channel_centre_hz;
};

// Writes the raw files into dir/downloads and the collection into dir/prep. Throws what the stages throw.
EngineCollection make_engine_collection(const std::filesystem::path &dir, const EngineCollectionSpec &spec = {});

} // namespace zelvane::test
