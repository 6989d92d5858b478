// Colour tables for the colour-map setting and "#RRGGBBAA" colour texts.
// Functions of their arguments only: any thread may call them.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <string>
#include <string_view>

namespace zelvane {

// The highest OpenCV colour-map number (DEEPGREEN); numbers outside 0..21 fall back to it.
inline constexpr int MAX_COLORMAP = 21;

// 256 x 1 CV_8UC3 in red, green, blue order: row i is the colour of grey value i under the colour map.
cv::Mat colormap_lut(int colormap);

// "#RRGGBB" or "#RRGGBBAA" as (blue, green, red, alpha); alpha 255 when absent; any other text is opaque black.
cv::Scalar parse_hex_color(std::string_view text);

// "#RRGGBBAA", upper-case hexadecimal, each channel cut toward zero (and kept within 0..255).
std::string format_hex_color(const cv::Scalar &color);

} // namespace zelvane
