// One IQ tile of one coarse channel: the complex spectra of both polarisations, placed pixel for bin and row for row.
#pragma once

#include "zelvane_plugins/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

// Keyed by time row ti, frequency tile fi within its channel (counted from the channel's lower band edge),
// front-end setting fes and channel ci. Unlike a spectrogram tile it never resamples: a batch whose bins or rows
// do not match the pixels one to one is refused.
class IQTile {
public:
    int64_t ti = 0;
    int64_t fi = 0;
    int64_t fes = 0;
    int64_t ci = 0;
    PrecTime baseTime;   // time at ti = 0
    double baseFreq = 0; // the channel's lower band edge: frequency at fi = 0
    PrecTime startTime;
    double lowFreq = 0;
    PrecTime endTime;
    double highFreq = 0;
    std::shared_ptr<spdlog::logger> logger;
    PrecTime gridDuration;
    double gridWidth;
    uint64_t height;
    uint64_t width;
    std::vector<cv::Mat> planes; // one per polarisation, height x width, two float channels (re, im)
    cv::Mat mask;                // 8-bit coverage, 255 where fully covered
    cv::Mat affine;              // 2 x 3, the placement of the last batch
    bool cleared = false;        // the images have been cleared once, so their pages are mapped

    // Throws "gridT <= 0! {}" or "gridF <= 0! {}".
    IQTile(const PrecTime &gridDuration, double gridWidth, uint64_t height, uint64_t width, uint64_t plane_count,
           std::shared_ptr<spdlog::logger> logger);

    // Gives the tile its key, origin and bounds and clears it; a tile is cleared only here, so a new one is given its
    // region before anything else.
    void setRegion(int64_t ti, int64_t fi, int64_t fes, int64_t ci, const PrecTime &baseTime, double baseFreq);

    // Adds the channel's rows (one complex matrix per polarisation and their 8-bit coverage) where they overlap the
    // tile. `start` is the time of row 0, `low` the channel's lower band edge, `duration` the time of all rows and
    // `bandwidth` the channel's width. Returns a SpectrumPlacement code; a batch that overlaps by less than a tenth
    // of a pixel or row is skipped (0). Throws when the batch would need scaling or a fractional shift.
    int addSpectrum(const std::vector<cv::Mat> &channel_planes, const cv::Mat &channel_mask,
                    std::vector<cv::Mat> &scratch_planes, cv::Mat &scratch_mask, const PrecTime &start, double low,
                    double duration, double bandwidth);
};

} // namespace zelvane
