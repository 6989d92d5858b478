// Reading a PNG's signature and header chunk.
#include "zelvane/common/collection/png_header.h"

#include <cstring>

namespace zelvane {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, chunk length and type, then width, height, depth, colour type, compression, filter, interlace.
constexpr size_t kHeaderEnd = 8 + 8 + 13;
constexpr uint32_t kMaxSide = 0x7fffffff; // the format's own limit

// PNG stores its integers most significant byte first.
uint32_t load_be32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

// Each colour type allows only its own set of depths; an unknown colour type is refused whatever
// its depth.
bool valid_depth(uint8_t color_type, uint8_t depth) {
    switch (color_type) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

} // namespace

// A 16-bit picture fails even when small, since bit_depth must be at most 8.
bool PngHeader::fits(int64_t max_width, int64_t max_height) const {
    return width <= max_width && height <= max_height && bit_depth <= 8;
}

std::optional<PngHeader> read_png_header(const uint8_t *data, size_t size) {
    // The first chunk must be IHDR with a data length of 13; all kHeaderEnd (29) bytes must be
    // present before any field is read.
    if (data == nullptr || size < kHeaderEnd || std::memcmp(data, kSignature, sizeof kSignature) != 0 ||
        load_be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    PngHeader header;
    // Width and height sit at bytes 16 and 20, depth and colour type at 24 and 25; compression,
    // filter and interlace are not checked.
    header.width = load_be32(data + 16);
    header.height = load_be32(data + 20);
    header.bit_depth = data[24];
    header.color_type = data[25];
    // A side of zero or above kMaxSide is refused, e.g. a width of 0x80000000.
    if (header.width == 0 || header.height == 0 || header.width > kMaxSide || header.height > kMaxSide ||
        !valid_depth(header.color_type, header.bit_depth)) {
        return std::nullopt;
    }
    return header;
}

} // namespace zelvane
