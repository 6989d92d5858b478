// Colour-map tables and colour texts.
#include "zelvane/common/base/colors.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>

namespace zelvane {
namespace {

// Read the way a hexadecimal text stream extracts an integer: optional sign, leading hex digits, 0 when none.
int hex_pair(std::string_view pair) {
    std::istringstream in{std::string(pair)};
    int value = 0;
    in >> std::hex >> value;
    // When no hex digit leads, extraction fails and gives 0: "zz" gives 0, "1g" gives 1.
    return in.fail() ? 0 : value;
}

int channel_value(double value) {
    // The comparison is false for NaN, so NaN and negative values both give 0.
    if (!(value > 0.0)) { // also NaN
        return 0;
    }
    // The cast cuts toward zero, so 127.9 gives 127.
    return value >= 255.0 ? 255 : static_cast<int>(value);
}

} // namespace

cv::Mat colormap_lut(int colormap) {
    // For example, -1 or 30 both become 21.
    if (colormap < 0 || colormap > MAX_COLORMAP) {
        colormap = MAX_COLORMAP;
    }
    // Row i holds grey value i, so the colour map turns each row into the colour of that grey
    // level.
    cv::Mat ramp(256, 1, CV_8UC1);
    for (int i = 0; i < 256; ++i) {
        ramp.at<std::uint8_t>(i, 0) = static_cast<std::uint8_t>(i);
    }
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, colormap);
    cv::Mat rgb;
    // applyColorMap gives blue, green, red order, which is turned into the promised red, green,
    // blue.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

cv::Scalar parse_hex_color(std::string_view text) {
    // The size test comes first, so an empty text is never indexed.
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') {
        return {0, 0, 0, 255};
    }
    const double red = hex_pair(text.substr(1, 2));
    const double green = hex_pair(text.substr(3, 2));
    const double blue = hex_pair(text.substr(5, 2));
    const double alpha = text.size() == 9 ? hex_pair(text.substr(7, 2)) : 255;
    // The channels are stored in OpenCV's blue-first order: "#FF8000" gives (0, 128, 255, 255).
    return {blue, green, red, alpha};
}

std::string format_hex_color(const cv::Scalar &color) {
    return fmt::format("#{:02X}{:02X}{:02X}{:02X}", channel_value(color[2]), channel_value(color[1]),
                       channel_value(color[0]), channel_value(color[3]));
}

} // namespace zelvane
