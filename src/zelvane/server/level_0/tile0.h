// One level-0 spectrogram tile: its key and bounds, and the power and coverage that batches of spectra add to it.
#pragma once

#include "zelvane/server/level_0/tile_placement.h"
#include "zelvane_plugins/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// Tile (ti, fi) at zoom 0 covers the times [ti, ti + 1) x gridSec and the frequencies [fi, fi + 1) x gridHz, as
// tileHeight rows (time, earliest first) by tileWidth columns (frequency, lowest first).
class Tile0 {
public:
    int64_t ti;
    int64_t fi;
    int64_t tz = 0;
    int64_t fz = 0;
    PrecTime gridSec;
    double gridHz;
    uint64_t tileHeight;
    uint64_t tileWidth;
    PrecTime timeLo;
    double freqLo;
    PrecTime timeHi;
    double freqHi;
    std::shared_ptr<spdlog::logger> logger;
    cv::Mat power;        // accumulated dB, 32-bit float
    cv::Mat mask;         // accumulated coverage, 8-bit, 255 where fully covered
    cv::Mat affine;       // 2 x 3, the placement of the last batch
    bool cleared = false; // the images have been cleared once, so their pages are mapped

    // Throws "gridT <= 0! ({}, {})", "gridF <= 0! {}" or "impossible condition: tzfz != 0".
    Tile0(std::shared_ptr<spdlog::logger> logger, int64_t tz, int64_t fz, const PrecTime &gridSec, double gridHz,
          uint64_t tileHeight, uint64_t tileWidth);

    // Gives the tile its key and bounds and clears its images.
    void reset(int64_t ti, int64_t fi);

    // Warps the part of the rows (dB `power_rows`, 8-bit `coverage_rows`) that overlaps the tile onto its pixels and
    // adds it. `start` is the time of row 0, `low` the frequency of column 0's lower edge, `duration` the time the rows
    // span and `bandwidth` the frequency width of all columns. Returns a SpectrumPlacement code.
    int addSpectrum(const cv::Mat &power_rows, const cv::Mat &coverage_rows, cv::Mat &power_scratch,
                    cv::Mat &coverage_scratch, const PrecTime &start, double low, double duration, double bandwidth);
};

} // namespace zelvane
