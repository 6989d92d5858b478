// Decompression bombs for the tests: a real PNG inside a record whose header is rewritten to claim a huge picture,
// with a correct checksum so that a decoder would believe it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvane::test {

// Rewrites width, height, bit depth and colour type of the nth PNG (0 = first) found in `bytes`; fails the test when
// there is no such PNG.
void restamp_png(std::vector<uint8_t> &bytes, size_t nth, uint32_t width, uint32_t height, uint8_t bit_depth,
                 uint8_t color_type);

} // namespace zelvane::test
