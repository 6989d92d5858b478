// The spinner and the time text of the time slider.
#include "zelvane/common/gui/widgets.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(Widgets, SpinnerTurnsEvery50Milliseconds) {
    struct Case {
        double seconds;
        char expected;
    };
    const Case cases[] = {{0.0, '|'}, {0.049, '|'}, {0.05, '/'}, {0.12, '-'}, {0.17, '\\'}, {0.2, '|'}, {12.34, '-'}};
    for (const Case &c : cases) {
        EXPECT_EQ(spinner_char_at(c.seconds), c.expected) << c.seconds;
    }
}

TEST(Widgets, SliderTimeShowsUtcWithTruncatedMilliseconds) {
    struct Case {
        double seconds;
        const char *format;
        const char *expected;
    };
    const Case cases[] = {
        {1.5, "%H:%M:%S", "00:00:01.500"},
        {1.9999, "%H:%M:%S", "00:00:01.999"},
        {1700000000.25, "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20.250"},
        {-0.5, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59.500"},
        {0.0, "", ".000"},
        {5.0, "100%% %S", "100% 05.000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(format_slider_time(c.seconds, c.format), c.expected) << c.seconds;
    }
}

TEST(Widgets, SliderTimeSurvivesValuesThatAreNoTime) {
    EXPECT_EQ(format_slider_time(std::numeric_limits<double>::quiet_NaN(), "%H"), "invalid time");
    EXPECT_EQ(format_slider_time(1e300, "%H"), "invalid time");
    // Longer than 79 characters: no time text, the milliseconds still come.
    EXPECT_EQ(format_slider_time(0.0, std::string(100, 'x').c_str()), ".000");
}

} // namespace
} // namespace zelvane
