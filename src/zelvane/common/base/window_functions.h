// Window functions applied to sample rows before spectral transforms.
// Functions of their arguments only: any thread may call them.
#pragma once

#include <cstdint>

namespace cv {
class Mat;
}

namespace zelvane {

// The window types by their numbers in the configuration.
enum class WindowType : int {
    RECTANGULAR = 0,
    TRIANGULAR = 1,
    HAMMING = 2,
    HANN = 3,
    BLACKMAN = 4,
    BLACKMAN_HARRIS = 5,
};

// A rows x length matrix of two 32-bit float channels (CV_32FC2) in which every row holds the same window and both
// channels of an element hold the same value, so that it multiplies complex samples element by element.
// The periodic form (symmetric false) is the one for spectral analysis: its period is `length`.
// Throws runtime_error "Unimplemented window" for a type outside 0..5 and "make_window: length and rows must be at
// least 1" for sizes outside 1..INT_MAX. A symmetric window of length 1 is the single value 1.
cv::Mat make_window(int64_t length, int64_t rows, int type, bool symmetric);
cv::Mat make_window(int64_t length, int64_t rows, WindowType type, bool symmetric);

} // namespace zelvane
