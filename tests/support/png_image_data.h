// The compressed image data of a PNG, for tests and benchmarks that look inside what the tile writers store.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvane::test {

// The data of every image chunk of `png`, in order and joined: one zlib stream.
std::vector<uint8_t> png_image_data(const std::vector<uint8_t> &png);

} // namespace zelvane::test
