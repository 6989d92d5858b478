// One IQ tile and the whole-pixel placement of a channel's complex spectra onto it.
#include "zelvane/server/level_0/iq_tile.h"

#include "zelvane/server/level_0/tile_buffers.h"
#include "zelvane/server/level_0/tile_placement.h"
#include "zelvane/server/level_0/tile_warp.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

namespace zelvane {

IQTile::IQTile(const PrecTime &gridDuration, double gridWidth, uint64_t height, uint64_t width, uint64_t plane_count,
               std::shared_ptr<spdlog::logger> logger)
    : logger(std::move(logger)), gridDuration(gridDuration), gridWidth(gridWidth), height(height), width(width) {
    // A cell of zero or less would make the pixel scales in addSpectrum infinite or negative.
    if (gridDuration <= 0.0)
        throw std::runtime_error(fmt::format("gridT <= 0! {}", gridDuration.to_string()));
    if (gridWidth <= 0)
        throw std::runtime_error(fmt::format("gridF <= 0! {}", gridWidth));
    // Cleared when it is first given its region, on the worker that fills it.
    planes.resize(plane_count);
    // The images are allocated but not zeroed, so their contents are undefined until setRegion
    // clears them.
    for (auto &plane : planes)
        plane.create(static_cast<int>(height), static_cast<int>(width), CV_32FC2);
    mask.create(static_cast<int>(height), static_cast<int>(width), CV_8U);
    affine = cv::Mat::zeros(2, 3, CV_64F);
}

void IQTile::setRegion(int64_t new_ti, int64_t new_fi, int64_t new_fes, int64_t new_ci, const PrecTime &base_time,
                       double base_freq) {
    ti = new_ti;
    fi = new_fi;
    fes = new_fes;
    ci = new_ci;
    baseTime = base_time;
    baseFreq = base_freq;
    // The cell bounds follow from the key. For example, gridDuration 1 s and ti 3 give [baseTime +
    // 3 s, baseTime + 4 s), and fi 2 on a 1e6 Hz grid with baseFreq 1.4e9 gives [1.402e9, 1.403e9)
    // Hz.
    startTime = gridDuration * ti + baseTime;
    endTime = gridDuration * (ti + 1) + baseTime;
    lowFreq = static_cast<double>(fi) * gridWidth + baseFreq;
    highFreq = static_cast<double>(fi + 1) * gridWidth + baseFreq;
    for (auto &plane : planes)
        clear_image(plane, !cleared);
    logger->trace("setRegion: t:{} f:{} fes: {} c:{} --> t:{}-{} f:{}-{}", ti, fi, fes, ci, startTime.to_string(),
                  endTime.to_string(), lowFreq, highFreq);
    clear_image(mask, !cleared);
    cleared = true;
    // The transform of the row's previous batch is dropped with the contents.
    affine.setTo(0);
}

int IQTile::addSpectrum(const std::vector<cv::Mat> &channel_planes, const cv::Mat &channel_mask,
                        std::vector<cv::Mat> &scratch_planes, cv::Mat &scratch_mask, const PrecTime &start, double low,
                        double duration, double bandwidth) {
    const PrecTime end = start + duration;
    const int time_result = tile_placement(ti, lowFreq, highFreq, ((start - baseTime) / gridDuration).to_double(),
                                           ((end - baseTime) / gridDuration).to_double(), low, bandwidth, *logger);
    // NEXT_TIME_ROW still places the part that falls in this row. Every other code means no part
    // of the batch belongs here.
    if (time_result != PLACED && time_result != NEXT_TIME_ROW)
        return time_result;

    // The margins are a tenth of one pixel. For example, a width of 1024 on a 1e6 Hz grid gives
    // about 97.7 Hz.
    const double frequency_margin = gridWidth / static_cast<double>(width) * 0.1;
    if (low + bandwidth - lowFreq < frequency_margin) {
        logger->trace("spectrum barely overlaps tile left, no need to add");
        return PLACED;
    }
    if (highFreq - low < frequency_margin) {
        logger->trace("spectrum barely overlaps tile right, no need to add");
        return PLACED;
    }
    const PrecTime time_margin = gridDuration / static_cast<double>(height) * 0.1;
    if (end - startTime < time_margin) {
        logger->trace("spectrum barely overlaps tile above, no need to add");
        return PLACED;
    }
    if (endTime - start < time_margin) {
        logger->trace("spectrum barely overlaps tile below, no need to add");
        return PLACED;
    }
    logger->trace("addSpectrum with bounds freq({},{}) time({},{})", low, low + bandwidth, start.to_string(),
                  end.to_string());
    logger->trace("tile bounds freq({}, {}), time({},{})", lowFreq, highFreq, startTime.to_string(),
                  endTime.to_string());

    const int cols = channel_planes.at(0).cols;
    const int rows = channel_planes.at(0).rows;
    const double bin = bandwidth / cols;
    // s0 and sW are the tile's edges in channel columns. For example, a 3e6 Hz channel of 3072
    // columns has 976.5625 Hz bins, so the tile at lowFreq - low = 1e6 spans columns 1024 to 2048.
    const double s0 = (lowFreq - low) / bin;
    const double sW = (lowFreq - low + gridWidth) / bin;
    const TileColumns columns = tile_columns(s0, sW, cols, *logger);
    if (columns.none) {
        logger->debug("IQ tile {} starts in the last bin of channel {} ({} of {} columns); nothing to place", fi, ci,
                      s0, cols);
        return time_result;
    }
    const int c0 = columns.first;
    const int c1 = columns.last;

    const double k = static_cast<double>(width) / gridWidth;
    const double m = static_cast<double>(height) / gridDuration.to_double();
    // The scales are pixels per bin and tile rows per batch row. With width 1024 on a 1e6 Hz grid,
    // k = 1.024e-3 and sx = 1.024e-3 * 976.5625 = 1, as the checks below require.
    const double sx = k * bin;
    const double sy = m * duration / rows;
    // This shifts column c0 to its pixel. In the same example, c0 = 1024 gives (1e6 - 1e6) * k =
    // 0.
    const double tx = (c0 * bin + low - lowFreq) * k;
    // Rows after a time gap that is not a whole number of FFT steps start between two grid rows; complex samples
    // cannot be interpolated, so they go to the nearest row, as every later row of the same run does.
    const double ty = std::round(m * (start - startTime).to_double());
    // A scale off by more than 1% or a shift more than 0.01 from a whole pixel is refused, because
    // complex samples are only moved, never resampled.
    if (std::abs(sx - 1) > 0.01)
        throw std::runtime_error(fmt::format("Frequency scale is not near 1: {}", sx));
    if (std::abs(sy - 1) > 0.01)
        throw std::runtime_error(fmt::format("Time scale is not near 1: {}", sy));
    if (std::abs(tx - std::round(tx)) > 0.01)
        throw std::runtime_error(fmt::format("Freq shift is not near integer: {}", tx));
    if (c1 <= c0)
        return time_result;

    // The same transform is used for the mask and for each plane, so coverage and samples stay
    // aligned.
    affine.at<double>(0, 0) = sx;
    affine.at<double>(0, 1) = 0;
    affine.at<double>(0, 2) = tx;
    affine.at<double>(1, 0) = 0;
    affine.at<double>(1, 1) = sy;
    affine.at<double>(1, 2) = ty;
    const cv::Rect region(c0, 0, c1 - c0, rows);
    // Only the columns c0..c1 inside this tile are passed, which is why tx counts from c0.
    warp_add_rows(channel_mask(region), affine, mask, scratch_mask);
    scratch_planes.resize(planes.size());
    for (size_t p = 0; p < planes.size(); ++p) {
        warp_add_rows(channel_planes.at(p)(region), affine, planes[p], scratch_planes[p]);
    }
    return time_result;
}

} // namespace zelvane
