// Window functions: the values are fixed to the last bit, so the arguments are formed in double precision and the
// sums in single precision (see make_window).
#include "zelvane/common/base/window_functions.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zelvane {

namespace {

// 2π, 4π and 6π in double precision, so that cos_term forms each angle in double before anything
// is rounded to float.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kSixPi = 18.84955592153876;

// The angle constant * i / n is computed in double, and only the cosine is rounded to float;
// window_value then does its sums in float on that value.
float cos_term(double constant, int64_t i, double n) {
    return static_cast<float>(std::cos(constant * i / n));
}

float window_value(WindowType type, int64_t i, double n) {
    using enum WindowType;
    switch (type) {
    case RECTANGULAR:
        return 1.0f;
    case TRIANGULAR:
        // Example with n = 4: i = 0 gives 1 - 2 * |2 / 4| = 0, i = 2 gives 1, and i = 3 gives 1 -
        // 2 * 0.25 = 0.5.
        return 1.0f - 2.0f * static_cast<float>(std::abs((n * 0.5 - static_cast<double>(i)) / n));
    case HAMMING:
        return 0.53836f - 0.46164f * cos_term(kTwoPi, i, n);
    case HANN:
        return 0.5f - 0.5f * cos_term(kTwoPi, i, n);
    case BLACKMAN:
        return 0.42f - 0.5f * cos_term(kTwoPi, i, n) + 0.08f * cos_term(kFourPi, i, n);
    case BLACKMAN_HARRIS:
        return 0.35875f - 0.48829f * cos_term(kTwoPi, i, n) + 0.14128f * cos_term(kFourPi, i, n) -
               0.01168f * cos_term(kSixPi, i, n);
    }
    // Reached only when `type` matches no case. make_window refuses such numbers before any call.
    throw std::runtime_error("Unimplemented window");
}

} // namespace

// The number is cast without a check; the WindowType overload checks the range before it uses the
// value.
cv::Mat make_window(int64_t length, int64_t rows, int type, bool symmetric) {
    return make_window(length, rows, static_cast<WindowType>(type), symmetric);
}

cv::Mat make_window(int64_t length, int64_t rows, WindowType type, bool symmetric) {
    const int number = static_cast<int>(type);
    if (number < static_cast<int>(WindowType::RECTANGULAR) || number > static_cast<int>(WindowType::BLACKMAN_HARRIS)) {
        throw std::runtime_error("Unimplemented window");
    }
    // The INT_MAX bound matters because cv::Mat takes int sizes, and both values are cast to int
    // below.
    if (length < 1 || rows < 1 || length > std::numeric_limits<int>::max() || rows > std::numeric_limits<int>::max()) {
        throw std::runtime_error("make_window: length and rows must be at least 1");
    }
    // The symmetric form divides by length - 1, so that its last sample is at the far end of the
    // window. The periodic form divides by length: for a Hann window of length 4, the symmetric
    // form gives 0 at i = 3, and the periodic form gives 0.75.
    const int64_t n = symmetric ? length - 1 : length;
    std::vector<float> values(static_cast<size_t>(length), 1.0f);
    // n is 0 only for a symmetric window of length 1, where the division would be by zero, so the
    // vector keeps its single 1.0.
    if (n > 0) {
        for (int64_t i = 0; i < length; ++i) {
            values[static_cast<size_t>(i)] = window_value(type, i, static_cast<double>(n));
        }
    }
    cv::Mat window(static_cast<int>(rows), static_cast<int>(length), CV_32FC2);
    for (int r = 0; r < window.rows; ++r) {
        auto *row = window.ptr<cv::Vec2f>(r);
        for (int64_t i = 0; i < length; ++i) {
            // Both channels get the same value, so multiplying complex samples scales the real and
            // imaginary parts alike.
            row[i] = cv::Vec2f(values[static_cast<size_t>(i)], values[static_cast<size_t>(i)]);
        }
    }
    return window;
}

} // namespace zelvane
