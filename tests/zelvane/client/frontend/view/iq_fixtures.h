// Shared helpers of the IQ view tests: the loggers of the IQ path and IQ tile records made from known images.
#pragma once

#include "support/log_capture.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/iqs_tile_generated.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <vector>

namespace zelvane::test {

inline void ensure_iq_loggers() {
    ensure_loggers({"IQAssembler", "IQPlaneBuffer", "IQPlane", "IQPlaneContent", "PfbResampler"});
}

// The bytes of one IQ tile record: a four-channel image (log magnitude X, Y, phase X, Y) and a mask; empty
// images stand for absent fields.
inline std::vector<uint8_t> iq_record_bytes(int64_t ti, int64_t fi, float scale, float offset, const cv::Mat &image,
                                            const cv::Mat &mask, int64_t fes = 0, int64_t ci = 0) {
    std::vector<uint8_t> image_png, mask_png;
    if (!image.empty()) {
        cv::imencode(".png", image, image_png);
    }
    if (!mask.empty()) {
        cv::imencode(".png", mask, mask_png);
    }
    flatbuffers::FlatBufferBuilder builder;
    const auto image_vector = image.empty() ? 0 : builder.CreateVector(image_png);
    const auto mask_vector = mask.empty() ? 0 : builder.CreateVector(mask_png);
    const IQTileOrigin origin(0, 0.0, 0.0);
    builder.Finish(CreateIQSTile(builder, 0, ti, fi, fes, ci, &origin, scale, offset, image_vector, mask_vector));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

} // namespace zelvane::test
