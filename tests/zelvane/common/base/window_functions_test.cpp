// Window functions: known values of each type, matrix shape and layout, refused types.
#include "zelvane/common/base/window_functions.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane {
namespace {

// The window is CV_32FC2. This reads channel 0 of every column in one row.
std::vector<float> first_channel_row(const cv::Mat &window, int row) {
    std::vector<float> values;
    for (int i = 0; i < window.cols; ++i) {
        values.push_back(window.at<cv::Vec2f>(row, i)[0]);
    }
    return values;
}

// Periodic Hann of length 4 peaks at column 2, with no closing zero. The symmetric one of the same
// length has zero at both ends and 0.75 twice. Symmetric of length 1 must give 1.0 rather than a
// division by zero. The tolerance is 2e-7, close to float precision.
TEST(WindowFunctionsTest, KnownValues) {
    struct Case {
        const char *what;
        int64_t length;
        WindowType type;
        bool symmetric;
        std::vector<float> expected;
    } cases[] = {
        {"rectangular", 3, WindowType::RECTANGULAR, false, {1.0f, 1.0f, 1.0f}},
        {"hann periodic", 4, WindowType::HANN, false, {0.0f, 0.5f, 1.0f, 0.5f}},
        {"hann symmetric", 4, WindowType::HANN, true, {0.0f, 0.75f, 0.75f, 0.0f}},
        {"triangular symmetric", 5, WindowType::TRIANGULAR, true, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
        {"triangular periodic", 4, WindowType::TRIANGULAR, false, {0.0f, 0.5f, 1.0f, 0.5f}},
        // 0.53836/0.46164, not the textbook 0.54/0.46: the ends are 0.07672, not 0.08.
        {"hamming symmetric", 3, WindowType::HAMMING, true, {0.07672f, 1.0f, 0.07672f}},
        {"blackman symmetric", 3, WindowType::BLACKMAN, true, {0.0f, 1.0f, 0.0f}},
        {"blackman periodic", 4, WindowType::BLACKMAN, false, {0.0f, 0.34f, 1.0f, 0.34f}},
        {"blackman-harris symmetric", 3, WindowType::BLACKMAN_HARRIS, true, {6e-5f, 1.0f, 6e-5f}},
        {"symmetric of length 1", 1, WindowType::HANN, true, {1.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments are length, rows, type and the symmetric flag. Only row 0 is checked here.
        const cv::Mat window = make_window(c.length, 1, c.type, c.symmetric);
        const std::vector<float> values = first_channel_row(window, 0);
        ASSERT_EQ(values.size(), c.expected.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(values[i], c.expected[i], 2e-7f) << "column " << i;
        }
    }
}

TEST(WindowFunctionsTest, EveryRowAndBothChannelsHoldTheSameWindow) {
    // make_window also takes the type as a plain int, the form that
    // RefusesUnknownTypesAndEmptySizes uses.
    const cv::Mat window = make_window(16, 3, static_cast<int>(WindowType::BLACKMAN_HARRIS), false);
    ASSERT_EQ(window.type(), CV_32FC2);
    ASSERT_EQ(window.rows, 3);
    ASSERT_EQ(window.cols, 16);
    const std::vector<float> row0 = first_channel_row(window, 0);
    for (int r = 0; r < window.rows; ++r) {
        for (int i = 0; i < window.cols; ++i) {
            const auto v = window.at<cv::Vec2f>(r, i);
            EXPECT_EQ(v[0], row0[static_cast<size_t>(i)]);
            EXPECT_EQ(v[1], row0[static_cast<size_t>(i)]);
        }
    }
    // A periodic window is symmetric about its centre column, not about its last one.
    for (int i = 1; i < 8; ++i) {
        // With length 16, column i pairs with column 16 - i. Column 0 has no partner and column 8
        // is its own, so i runs from 1 to 7.
        EXPECT_NEAR(row0[static_cast<size_t>(i)], row0[static_cast<size_t>(16 - i)], 1e-7f);
    }
}

TEST(WindowFunctionsTest, ValuesAreSinglePrecisionSumsOfDoubleArguments) {
    // Column 1 of a periodic Hamming window of length 8: the cosine argument is formed in double, the cosine
    // rounded to float, then 0.53836f - 0.46164f * c in float.
    const cv::Mat window = make_window(8, 1, WindowType::HAMMING, false);
    // The expected value repeats the same double-then-float rounding steps, so EXPECT_EQ can
    // require exact equality.
    const float c = static_cast<float>(std::cos(6.283185307179586 * 1 / 8.0));
    const float expected = 0.53836f - 0.46164f * c;
    EXPECT_EQ(window.at<cv::Vec2f>(0, 1)[0], expected);
}

TEST(WindowFunctionsTest, RefusesUnknownTypesAndEmptySizes) {
    struct Case {
        int type;
        int64_t length;
        int64_t rows;
        const char *message;
    } cases[] = {
        {6, 8, 1, "Unimplemented window"},
        {-1, 8, 1, "Unimplemented window"},
        {3, 0, 1, "make_window: length and rows must be at least 1"},
        {3, 8, 0, "make_window: length and rows must be at least 1"},
    };
    // With type 3, a zero length or a zero row count must give the size message. Each message is
    // compared whole.
    for (const auto &c : cases) {
        try {
            (void)make_window(c.length, c.rows, c.type, false);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run.
            ADD_FAILURE() << "type " << c.type << " did not throw";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
} // namespace zelvane
