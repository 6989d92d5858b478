// Sizes, colour and font of an axis drawing, and the text measuring and drawing that every axis shares.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// Read-only after construction, so one instance may be shared by threads. The font is process-wide: the first
// TickDimens of the process fixes it (later ones check their own path but draw with the first font), and each thread
// makes its own FreeType faces from it on first use, so no face is ever used by two threads.
class TickDimens {
public:
    // Throws std::runtime_error "axisFontPath must not be empty!", "axisFontPath must exist!" or
    // "Failed to open font: {path}", and the file-system error of the existence test for any other problem.
    TickDimens(int font_height, int major_tick_length, int major_tick_width, int minor_tick_length,
               int minor_tick_width, int label_padding, std::string axisFontPath, cv::Scalar color, int thickness,
               int line_type);

    // Width and height of `text`; the height is at least font_height.
    cv::Size text_size(const std::string &text) const;
    // Draws `text` with its bottom-left corner at `origin` on an 8-bit image of three or four channels.
    void put_text(cv::Mat &image, const std::string &text, cv::Point origin) const;

    int font_height;
    int major_tick_length;
    int major_tick_width;
    int minor_tick_length;
    int minor_tick_width;
    int label_padding;
    std::string axisFontPath;
    cv::Scalar color;
    int thickness;
    int line_type;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

} // namespace zelvane
