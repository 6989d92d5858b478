// One level-0 spectrogram tile and the placement of spectrum batches onto its pixels.
#include "zelvane/server/level_0/tile0.h"

#include "zelvane/server/level_0/tile_buffers.h"
#include "zelvane/server/level_0/tile_warp.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvane {

Tile0::Tile0(std::shared_ptr<spdlog::logger> logger, int64_t tz, int64_t fz, const PrecTime &gridSec, double gridHz,
             uint64_t tileHeight, uint64_t tileWidth)
    : ti(std::numeric_limits<int64_t>::min()), fi(std::numeric_limits<int64_t>::min()), tz(tz), fz(fz),
      gridSec(gridSec), gridHz(gridHz), tileHeight(tileHeight), tileWidth(tileWidth),
      timeLo(std::numeric_limits<double>::min()), freqLo(std::numeric_limits<double>::min()),
      timeHi(std::numeric_limits<double>::min()), freqHi(std::numeric_limits<double>::min()),
      logger(std::move(logger)) {
    if (gridSec <= 0.0)
        throw std::runtime_error(
            fmt::format("gridT <= 0! {}", fmt::format("({}, {})", gridSec.seconds, gridSec.fraction)));
    if (gridHz <= 0)
        throw std::runtime_error(fmt::format("gridF <= 0! {}", gridHz));
    if (tz != 0 || fz != 0)
        throw std::runtime_error("impossible condition: tzfz != 0");
    power.create(static_cast<int>(tileHeight), static_cast<int>(tileWidth), CV_32F);
    mask.create(static_cast<int>(tileHeight), static_cast<int>(tileWidth), CV_8U);
    affine.create(2, 3, CV_64F);
}

void Tile0::reset(int64_t new_ti, int64_t new_fi) {
    ti = new_ti;
    fi = new_fi;
    timeLo = gridSec * ti;
    freqLo = static_cast<double>(fi) * gridHz;
    timeHi = gridSec * (ti + 1);
    freqHi = static_cast<double>(fi + 1) * gridHz;
    // A new tile is first cleared here, on the worker that fills it.
    clear_image(power, !cleared);
    clear_image(mask, !cleared);
    cleared = true;
    affine.setTo(0);
}

int Tile0::addSpectrum(const cv::Mat &power_rows, const cv::Mat &coverage_rows, cv::Mat &power_scratch,
                       cv::Mat &coverage_scratch, const PrecTime &start, double low, double duration,
                       double bandwidth) {
    const double startIdx = (start / gridSec).to_double();
    const double endIdx = ((start + duration) / gridSec).to_double();
    const int time_result = tile_placement(ti, freqLo, freqHi, startIdx, endIdx, low, bandwidth, *logger);
    if (time_result != PLACED && time_result != NEXT_TIME_ROW)
        return time_result;
    logger->trace("addSpectrum with bounds freq({},{}) time({},{})", low, low + bandwidth, start.to_string(),
                  (start + duration).to_string());
    logger->trace("tile bounds freq({}, {}), time({},{})", freqLo, freqHi, timeLo.to_string(), timeHi.to_string());

    const int rows = power_rows.rows;
    const int cols = power_rows.cols;
    const double bin = bandwidth / cols;
    const double scol_0_d = (freqLo - low) / bin;
    const double scol_W_d =
        (static_cast<double>(tileWidth) / (static_cast<double>(tileWidth) / gridHz) + freqLo - low) / bin;
    const TileColumns columns = tile_columns(scol_0_d, scol_W_d, cols, *logger);
    if (columns.none) {
        // There is nothing of this batch to place here, and the bin's power lands in the tile below.
        logger->debug("Tile {} starts in the last bin of the batch ({} of {} columns); nothing to place", fi, scol_0_d,
                      cols);
        return time_result;
    }
    const int c0 = columns.first;
    const int c1 = columns.last;
    // When the batch reaches past the tile's upper edge, column c1 is the upper neighbour that the bilinear warp needs
    // for the tile's last pixel columns (those within a bin of the edge); without it they would get a share of the
    // power and coverage only, and a fully covered tile would end in a column of invalid pixels.
    const int c_end = scol_W_d > cols - 1 ? c1 : std::min(c1 + 1, cols);
    if (c_end <= c0)
        return time_result;

    const double kx = static_cast<double>(tileWidth) / gridHz;
    const double ky = static_cast<double>(tileHeight) / gridSec.to_double();
    affine.at<double>(0, 0) = kx * bin;
    affine.at<double>(0, 1) = 0;
    affine.at<double>(0, 2) = (c0 * bin + low - freqLo) * kx;
    affine.at<double>(1, 0) = 0;
    affine.at<double>(1, 1) = ky * (duration / rows);
    affine.at<double>(1, 2) = (start - timeLo).to_double() * ky;

    const cv::Rect region(c0, 0, c_end - c0, rows);
    warp_add_rows(coverage_rows(region), affine, mask, coverage_scratch);
    warp_add_rows(power_rows(region), affine, power, power_scratch);
    return time_result;
}

} // namespace zelvane
