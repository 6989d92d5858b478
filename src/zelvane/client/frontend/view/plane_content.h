// One mosaic of decoded spectrogram tiles for a slice, in dB, with its mask.
// Threads: only the holder of its plane's content lock touches it, except that the assembler's threads may fill
// different tiles of one mosaic at once through the const set_zls_data and place_decoded.
#pragma once

#include "zelvane/client/frontend/view/slice.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLSTile;

// Rows are time (tile rows stacked by time index), columns frequency (tile columns side by side by frequency
// index). Pixels no tile delivered hold no data: mask 0 and the lowest float as dB, so that neither a dilation nor
// an earlier view can bleed into them.
class PlaneContent {
public:
    cv::Mat spectrum; // CV_32FC1
    cv::Mat dilated;  // CV_32FC1 scratch: spectrum after the zoom-out dilation
    cv::Mat mask;     // CV_8UC1
    Slice slice;
    std::shared_ptr<spdlog::logger> logger;
    int32_t tile_width = 0;  // frequency pixels of one tile
    int32_t tile_height = 0; // time pixels of one tile
    cv::Mat decoded;         // scratch for the PNG decoder
    // The kernel size `dilated` was made with from this content; empty when the content changed since. A view that
    // only moves over the same plane then warps without dilating it again.
    cv::Size dilated_with;

    PlaneContent(int32_t tile_width, int32_t tile_height, const std::string &name);
    // Hands the mosaic memory to the next plane that needs it (MosaicMemory).
    ~PlaneContent();
    PlaneContent(const PlaneContent &) = delete;
    PlaneContent &operator=(const PlaneContent &) = delete;

    // Sizes the mosaic for the slice and, unless the caller fills every tile's rectangle itself (placing it or
    // clearing it with clear_tile), marks every pixel as holding no data. The images are views of storage that only
    // grows (up to the largest mosaic asked for, taken from MosaicMemory): a view of another size reuses the
    // memory, whose pages are already there, instead of faulting in a new allocation.
    void set_slice(const Slice &slice, bool clear = true);

    // Marks the rectangle of tile (ti, fi) of the slice as holding no data.
    void clear_tile(int64_t ti, int64_t fi);

    // Decodes one tile record's maximum and mask images into the tile's rectangle; dB = (pixel - offset) / scale.
    // The caller has checked the record's indices against the slice. Throws std::runtime_error when an image does
    // not decode to the tile size; nothing of the tile is written then.
    void set_zls_data(const ZLSTile &tile);

    // The same with caller-owned decoder scratch, so that several threads can fill different tiles of one mosaic.
    // They hold the tile's decoded 8-bit images afterwards, which place_decoded can place again.
    void set_zls_data(const ZLSTile &tile, cv::Mat &spectrum_scratch, cv::Mat &mask_scratch) const;

    // Places a tile's decoded 8-bit maximum image and mask (of the tile size) in the rectangle of tile (ti, fi):
    // the same pixels as set_zls_data gives for a record with that scale and offset. Throws std::runtime_error for an
    // unusable scale or offset; nothing of the tile is written then.
    void place_decoded(int64_t ti, int64_t fi, const cv::Mat &grey, const cv::Mat &grey_mask, float scale,
                       float offset) const;

private:
    // What spectrum, dilated and mask are views of.
    cv::Mat spectrum_store;
    cv::Mat dilated_store;
    cv::Mat mask_store;
};

} // namespace zelvane
