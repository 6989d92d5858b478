// PNG encoding of tile images.
#include "zelvane/server/level_0/tile_png.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

namespace zelvane {

void encode_tile_png(const cv::Mat &image, std::vector<uint8_t> &out) {
    // Naming only the strategy keeps the encoder's speed tuning (fastest level, "sub" filter); naming a compression
    // level would switch that tuning off and triple the time.
    static const std::vector<int> params{cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_RLE};
    if (!cv::imencode(".png", image, out, params))
        throw std::runtime_error(fmt::format("Failed to encode a {}x{} image of {} channels as PNG", image.cols,
                                             image.rows, image.channels()));
}

} // namespace zelvane
