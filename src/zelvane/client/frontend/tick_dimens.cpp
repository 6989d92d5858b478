// Axis text through OpenCV's FreeType module, one font per process and one pair of faces per thread.
#include "zelvane/client/frontend/tick_dimens.h"

#include "zelvane/common/loggers.h"

#include <opencv2/freetype.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zelvane {

namespace {

struct ProcessFont {
    std::mutex mutex;
    std::vector<char> bytes; // the whole file, read once
    std::string path;        // where those bytes came from
};

ProcessFont &process_font() {
    static ProcessFont font;
    return font;
}

// The font never changes once it is set, so reading the path without the mutex after the first load is safe; the
// lock only orders this thread after the loading one.
std::string font_path() {
    auto &font = process_font();
    std::lock_guard lock(font.mutex);
    return font.path;
}

cv::Ptr<cv::freetype::FreeType2> make_face() {
    auto face = cv::freetype::createFreeType2();
    face->loadFontData(font_path(), 0);
    return face;
}

// Measuring and drawing keep separate faces, as a face caches the size last asked of it.
cv::freetype::FreeType2 &measuring_face() {
    thread_local cv::Ptr<cv::freetype::FreeType2> face = make_face();
    return *face;
}

cv::freetype::FreeType2 &drawing_face() {
    thread_local cv::Ptr<cv::freetype::FreeType2> face = make_face();
    return *face;
}

} // namespace

TickDimens::TickDimens(int font_height, int major_tick_length, int major_tick_width, int minor_tick_length,
                       int minor_tick_width, int label_padding, std::string axisFontPath, cv::Scalar color,
                       int thickness, int line_type)
    : font_height(font_height), major_tick_length(major_tick_length), major_tick_width(major_tick_width),
      minor_tick_length(minor_tick_length), minor_tick_width(minor_tick_width), label_padding(label_padding),
      axisFontPath(std::move(axisFontPath)), color(color), thickness(thickness), line_type(line_type),
      logger_(get_logger("TickDimens")) {
    if (this->axisFontPath.empty()) {
        throw std::runtime_error("axisFontPath must not be empty!");
    }
    if (!std::filesystem::exists(this->axisFontPath)) {
        throw std::runtime_error("axisFontPath must exist!");
    }
    auto &font = process_font();
    std::lock_guard lock(font.mutex);
    if (!font.bytes.empty()) {
        return;
    }
    std::ifstream in(this->axisFontPath, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Failed to open font: " + this->axisFontPath);
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        throw std::runtime_error("Failed to open font: " + this->axisFontPath);
    }
    font.bytes = std::move(bytes);
    font.path = this->axisFontPath;
}

cv::Size TickDimens::text_size(const std::string &text) const {
    int baseline = 0;
    cv::Size size = measuring_face().getTextSize(text, font_height, thickness, &baseline);
    size.height = std::max(size.height, font_height);
    return size;
}

void TickDimens::put_text(cv::Mat &image, const std::string &text, cv::Point origin) const {
    drawing_face().putText(image, text, origin, font_height, color, thickness, line_type, true);
}

} // namespace zelvane
