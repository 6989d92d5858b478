// What a PNG declares about itself before any pixel is decoded: pictures from other users or from damaged files are
// checked against what their record allows, so that a small file cannot make the decoder allocate gigabytes.
// Functions of their arguments only: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelvane {

struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bit_depth = 0;  // bits per channel: 1, 2, 4, 8 or 16
    uint8_t color_type = 0; // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA

    // At most max_width x max_height pixels of at most 8 bits per channel.
    bool fits(int64_t max_width, int64_t max_height) const;
};

// The header chunk of the PNG in `data`, or nothing when the bytes are not a PNG (other formats are refused too: the
// decoder would otherwise try each one it knows) or the header is malformed.
std::optional<PngHeader> read_png_header(const uint8_t *data, size_t size);

} // namespace zelvane
