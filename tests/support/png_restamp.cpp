// Finding a PNG inside a record and rewriting its header chunk.
#include "support/png_restamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace zelvane::test {
namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// CRC-32 as PNG uses it: the reflected polynomial, with the register started at all ones and
// inverted at the end.
uint32_t crc32_of(const uint8_t *data, size_t size) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void store_be32(uint8_t *bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

} // namespace

void restamp_png(std::vector<uint8_t> &bytes, size_t nth, uint32_t width, uint32_t height, uint8_t bit_depth,
                 uint8_t color_type) {
    auto at = bytes.begin();
    // After each match `at` moves one byte on, so the next search finds the following signature;
    // nth = 1 stops at the second one.
    for (size_t found = 0;; ++found, ++at) {
        at = std::search(at, bytes.end(), kSignature.begin(), kSignature.end());
        // On failure ASSERT_NE returns from this function, so nothing is written.
        ASSERT_NE(at, bytes.end()) << "no PNG number " << nth;
        if (found == nth)
            break;
    }
    // The header chunk is taken to follow the signature: length at +0, type at +4, width at +8,
    // height at +12, bit depth at +16, colour type at +17, checksum at +21.
    uint8_t *ihdr = &*at + kSignature.size();
    // 8 signature bytes, 8 of length and type, 13 of data and 4 of checksum: 33 bytes from the
    // signature on.
    ASSERT_GE(bytes.end() - at, 8 + 8 + 13 + 4);
    store_be32(ihdr + 8, width);
    store_be32(ihdr + 12, height);
    ihdr[16] = bit_depth;
    ihdr[17] = color_type;
    // The checksum covers the chunk type and its 13 data bytes.
    store_be32(ihdr + 8 + 13, crc32_of(ihdr + 4, 4 + 13));
}

} // namespace zelvane::test
