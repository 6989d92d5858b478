// The decoded IQ tiles of a region: per slice (front-end setting and channel) the complex spectra of both
// polarisations and the tiles' masks.
// Threads: only the holder of its plane's content lock touches it.
#pragma once

#include "zelvane/client/frontend/view/slice.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct IQSTile;
struct ZLCMetadata;

// An IQ slice keeps the front-end setting index in `tz` and the channel index in `fz`. Its extent is measured from
// its front-end setting's start time and its channel's lower band edge. Only the holder of the plane's content lock
// calls the operations.
class IQPlaneContent {
public:
    // Per slice: polarisation X then Y, CV_32FC2 (re, im); rows are time (tile rows stacked by time index), columns
    // frequency bins (tile columns side by side by frequency index).
    std::vector<std::array<cv::Mat, 2>> iq;
    std::vector<cv::Mat> masks; // per slice, CV_8UC1, same layout
    std::vector<Slice> slices;
    double freq_min = 0.0;
    double freq_max = 0.0;
    double time_min = 0.0;
    double time_max = 0.0;
    std::shared_ptr<spdlog::logger> logger;
    int32_t tile_width = 0;  // frequency bins of one IQ tile
    int32_t tile_height = 0; // time rows of one IQ tile

    IQPlaneContent(int32_t tile_width, int32_t tile_height, const std::string &name);

    // Takes the slices, computes the covered extent and sizes the images (reallocating only when a slice's pixel
    // size changes). Every pixel is cleared to 0 (no signal, mask 0), so that samples of an earlier assembly never
    // reach a new extraction through a tile that did not arrive. Throws "set_slices: slices is empty", and
    // std::runtime_error for a slice whose setting or channel the description does not have.
    void set_slices(const std::vector<Slice> &slices, const ZLCMetadata &md);

    // Decodes one IQ tile record into its rectangle of slice `slice_index`: magnitude exp((pixel - offset) / scale)
    // and phase pixel x 2 pi / 255. Throws std::runtime_error for an image or mask that does not decode to the tile
    // size (nothing of the tile is written then; a PNG whose header claims more than a tile of 8-bit pixels is not
    // decoded at all), for an unusable scale and for a slice index out of range.
    void set_iq_data(const IQSTile &tile, size_t slice_index);

    // The covered extent holds the bounds' time and frequency ranges (closed).
    bool covers(const zelvane_plugins::PortalBounds &bounds) const;

    // The extent of one slice: seconds [t0, t1) and Hz [f0, f1).
    struct Extent {
        double t0, t1, f0, f1;
    };
    static Extent slice_extent(const Slice &slice, const ZLCMetadata &md);

    // The time grid of the IQ tiles of one front-end setting. The Engine reads consecutive settings at one centre
    // frequency as one stream, so their tiles count rows from the start of the first of them (`origin`), and the
    // row in which a later setting of the stream begins stays with the setting that began it (its data reach
    // `end`, seconds).
    struct TimeGrid {
        double origin, end;
    };
    static TimeGrid time_grid(const ZLCMetadata &md, size_t fes);

private:
    cv::Mat decoded;      // PNG decoder scratch, reused
    cv::Mat decoded_mask; // likewise for the mask
    std::array<cv::Mat, 4> parts;
    cv::Mat magnitude, phase, re, im;
};

} // namespace zelvane
