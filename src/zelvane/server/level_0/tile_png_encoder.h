// PNG encoding of a stream of tile images that often repeat, such as the coverage masks of a row of tiles.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace zelvane {

// Encodes as encode_tile_png does, but an image equal to the one encoded before it (same size, type and bytes)
// gets the previous PNG again without a new encoding: the encoder is deterministic, so the bytes are the same.
// Comparing an image costs a small part of encoding it.
class TilePngEncoder {
public:
    // The PNG of `image`, valid until the next call; throws when the encoder fails.
    const std::vector<uint8_t> &encode(const cv::Mat &image);

    // Images given the previous PNG again since construction.
    uint64_t reused() const { return reused_; }

private:
    bool same_as_last(const cv::Mat &image) const;

    cv::Mat last_; // a copy of the image png_ encodes, when valid_
    std::vector<uint8_t> png_;
    bool valid_ = false;
    uint64_t reused_ = 0;
};

} // namespace zelvane
