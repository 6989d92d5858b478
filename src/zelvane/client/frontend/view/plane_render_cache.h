// Scratch and output images of one renderer, kept between frames so that an unchanged stage is not redone.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelvane {

// Used by one thread at a time; its owner locks the two output mutexes to read spec_image and psd_image.
struct PlaneRenderCache {
    cv::Mat clipped;        // CV_32FC1, display size: spectrum clipped to the power range
    cv::Mat below_min;      // CV_32FC1: 255 where clipped <= power.min
    cv::Mat below_min_mask; // CV_8UC1: the same as 8-bit
    cv::Mat scaled;         // CV_8UC1: clipped mapped from [power.min, power.max] to [0, 255]
    cv::Mat colored;        // CV_8UC3: scaled through the colour table
    cv::Mat colored_alpha;  // CV_8UC4: colored with the display mask as alpha
    cv::Mat spec_image;     // CV_8UC4 output
    std::vector<cv::Mat> spec_channels{4};
    cv::Mat psd_low;           // CV_32FC1, one row: minimum over time of every frequency pixel
    cv::Mat psd_high;          // CV_32FC1, one row: maximum over time, or one time line
    cv::Mat psd_fill;          // CV_8UC1, colour-bar size: the colour bar inside the band, 0 outside
    cv::Mat psd_band_mask;     // CV_8UC1: 1 inside the band polygon
    cv::Mat psd_colored;       // CV_8UC3
    cv::Mat psd_colored_alpha; // CV_8UC4, opaque
    cv::Mat psd_image;         // CV_8UC4 output
    std::vector<cv::Mat> psd_channels{4};
    std::vector<cv::Point> polygon;
    zelvane_plugins::PortalBounds bounds; // power range and extent of the last render
    int32_t time_direction = 0;
    std::mutex psd_image_mutex;
    std::mutex spec_image_mutex;
};

} // namespace zelvane
