// Axis text through OpenCV's FreeType module, one font per process and one pair of faces per thread.
#include "zelvane/client/frontend/view/tick_dimens.h"

#include "zelvane/common/base/loggers.h"

#include <opencv2/freetype.hpp>
#include <spdlog/spdlog.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zelvane {

namespace {

struct ProcessFont {
    std::mutex mutex;
    std::vector<char> bytes; // the whole file, read once
    std::string path;        // where the faces load the bytes from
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

// The FreeType module loads fonts from a path only. Threads that start later make their faces from a file that lives
// in memory for the rest of the process, so that removing or replacing the font file meanwhile changes nothing.
// Empty when no such file can be made; the faces then load the original path.
std::string in_memory_copy(const std::vector<char> &bytes) {
    const int fd = ::memfd_create("zelvane_axis_font", MFD_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            return {};
        }
        written += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd); // kept open for the life of the process
}

// Labels repeat from frame to frame, and FreeType's hinting is by far the dearest part of drawing them: each thread
// keeps the sizes and glyph coverages it made, per text and style, and forgets them all when it has made many.
struct TextKey {
    std::string text;
    int font_height;
    int thickness;
    int line_type;
    auto operator<=>(const TextKey &) const = default;
};

constexpr size_t TEXT_CACHE_LIMIT = 1024;

template <class Value> Value &cached(std::map<TextKey, Value> &cache, const TextKey &key, bool &found) {
    auto at = cache.find(key);
    found = at != cache.end();
    if (found) {
        return at->second;
    }
    if (cache.size() >= TEXT_CACHE_LIMIT) {
        cache.clear();
    }
    return cache[key];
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
    font.path = in_memory_copy(font.bytes);
    if (font.path.empty()) {
        font.path = this->axisFontPath;
    }
}

cv::Size TickDimens::text_size(const std::string &text) const {
    thread_local std::map<TextKey, cv::Size> sizes;
    bool found = false;
    cv::Size &size = cached(sizes, {text, font_height, thickness, 0}, found);
    if (!found) {
        int baseline = 0;
        size = measuring_face().getTextSize(text, font_height, thickness, &baseline);
        size.height = std::max(size.height, font_height);
    }
    return size;
}

void TickDimens::put_text(cv::Mat &image, const std::string &text, cv::Point origin) const {
    if (image.type() == CV_8UC3) {
        drawing_face().putText(image, text, origin, font_height, color, thickness, line_type, true);
        return;
    }
    // The FreeType module draws on three channels only: draw the glyphs' coverage in white on a black patch around
    // the text, then lay the colour over the image (all of its channels) by that coverage.
    const cv::Size size = text_size(text);
    const cv::Rect around(origin.x - font_height, origin.y - size.height - font_height, size.width + 2 * font_height,
                          size.height + 2 * font_height);
    const cv::Rect patch = around & cv::Rect(0, 0, image.cols, image.rows);
    if (patch.empty() || image.depth() != CV_8U) {
        return;
    }
    thread_local std::map<TextKey, cv::Mat> coverages;
    bool found = false;
    cv::Mat &whole = cached(coverages, {text, font_height, thickness, line_type}, found);
    if (!found) {
        whole = cv::Mat(around.size(), CV_8UC3, cv::Scalar::all(0));
        drawing_face().putText(whole, text, origin - around.tl(), font_height, cv::Scalar::all(255), thickness,
                               line_type, true);
    }
    const cv::Mat coverage = whole(patch - around.tl());
    cv::Mat target = image(patch);
    const int channels = image.channels();
    for (int y = 0; y < patch.height; ++y) {
        const auto *cover = coverage.ptr<uint8_t>(y);
        auto *out = target.ptr<uint8_t>(y);
        for (int x = 0; x < patch.width; ++x) {
            const double a = cover[3 * x] / 255.0;
            if (a == 0.0) {
                continue;
            }
            for (int c = 0; c < channels; ++c) {
                const double blended = out[x * channels + c] * (1.0 - a) + color[std::min(c, 3)] * a;
                out[x * channels + c] = cv::saturate_cast<uint8_t>(blended);
            }
        }
    }
}

} // namespace zelvane
