// Walking a PNG's chunks to join its image data.
#include "support/png_image_data.h"

#include <cstring>

namespace zelvane::test {

// Walks the chunks after the 8-byte signature; each is a 4-byte big-endian length, a 4-byte type,
// the data and a 4-byte checksum, hence the 12 bytes of framing around every chunk.
std::vector<uint8_t> png_image_data(const std::vector<uint8_t> &png) {
    std::vector<uint8_t> compressed;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                                (uint32_t{png[at + 2]} << 8) | uint32_t{png[at + 3]};
        // A length reaching past the end stops the walk; what was joined so far is returned.
        if (length > png.size() - at - 12)
            break;
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
            compressed.insert(compressed.end(), png.begin() + static_cast<long>(at + 8),
                              png.begin() + static_cast<long>(at + 8 + length));
        at += 12 + length;
    }
    return compressed;
}

} // namespace zelvane::test
