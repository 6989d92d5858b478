// Shared helpers of the view tests: the Explorer's view loggers and tile records made from known images.
#pragma once

#include "support/log_capture.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/zls_tile_generated.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane::test {

// The loggers the view classes fetch, created once per process beside whatever other loggers exist.
inline void ensure_view_loggers() {
    ensure_loggers({"ZLSAssembler", "PlaneBuffer", "Plane", "PlaneContent"});
}

inline std::vector<uint8_t> png_bytes(const cv::Mat &image) {
    std::vector<uint8_t> bytes;
    cv::imencode(".png", image, bytes);
    return bytes;
}

// The bytes of one tile record as a data file holds it; empty PNG vectors stand for absent fields.
struct TileRecordSpec {
    int64_t ti = 0;
    int64_t fi = 0;
    int32_t tz = 0;
    int32_t fz = 0;
    float scale = 1.0f;
    float offset = 0.0f;
    std::vector<uint8_t> max_png;
    std::vector<uint8_t> mask_png;
};

inline std::vector<uint8_t> tile_record_bytes(const TileRecordSpec &spec) {
    flatbuffers::FlatBufferBuilder builder;
    const auto image = spec.max_png.empty() ? 0 : builder.CreateVector(spec.max_png);
    const auto mask = spec.mask_png.empty() ? 0 : builder.CreateVector(spec.mask_png);
    builder.Finish(
        CreateZLSTile(builder, 0, spec.ti, spec.fi, spec.tz, spec.fz, spec.scale, spec.offset, image, image, mask));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A fully covered tile of one grey level.
inline std::vector<uint8_t> flat_tile(int64_t ti, int64_t fi, int width, int height, uint8_t pixel, float scale = 1.0f,
                                      float offset = 0.0f, int32_t tz = 0, int32_t fz = 0) {
    return tile_record_bytes({ti, fi, tz, fz, scale, offset,
                              png_bytes(cv::Mat(height, width, CV_8UC1, cv::Scalar(pixel))),
                              png_bytes(cv::Mat(height, width, CV_8UC1, cv::Scalar(255)))});
}

} // namespace zelvane::test
