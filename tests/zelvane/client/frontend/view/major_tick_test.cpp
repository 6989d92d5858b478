// Tick values rounded to their step and the label texts: numbers by the step's decimals, UTC times, fixed texts.
#include "zelvane/client/frontend/view/major_tick.h"

#include "zelvane/client/frontend/view/heckbert.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace zelvane {
namespace {

// Seconds since 1970 of a UTC calendar time.
double utc(int year, int month, int day, int hour, int minute, int second, double fraction = 0.0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<double>(::timegm(&t)) + fraction;
}

TEST(MajorTickTest, NumericLabelsCarryTheDecimalsOfTheStep) {
    struct Case {
        double value;
        double step;
        int64_t exponent;
        const char *label;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.4, 0.2, -1, "0.4"},       {0.39999999, 0.2, -1, "0.4"}, {40, 20, 1, "40"},     {0, 0.2, -1, "0"},
        {1420.2, 0.2, -1, "1420.2"}, {0.05, 0.05, -2, "0.05"},     {-15, 5, 0, "-15"},    {nan, 1, 0, "NaN"},
        {inf, 1, 0, "+Inf"},         {-inf, 1, 0, "-Inf"},         {1e-12, 0.2, -1, "0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MajorTick(c.value, c.step, c.exponent, 0, "").label(), c.label) << c.value;
    }
    EXPECT_EQ(MajorTick(40, 20, 1, 2, "").label(), "") << "other kinds have no label";
}

TEST(MajorTickTest, TimeFormatsKeepOnlyTheFieldsInWhichTheEndsDiffer) {
    struct Case {
        double start;
        double end;
        const char *format;
        const char *first_label; // of the tick at `start`, step 1 ms
    };
    const Case cases[] = {
        {utc(2023, 12, 31, 23, 0, 0), utc(2024, 1, 1, 1, 0, 0), "{:%Y-%m-%d %H:%M:%S}.{:03d}",
         "2023-12-31 23:00:00.000"},
        {utc(2024, 3, 14, 23, 0, 0), utc(2024, 3, 15, 1, 0, 0), "{:%m-%d %H:%M:%S}.{:03d}", "03-14 23:00:00.000"},
        {utc(2024, 3, 15, 11, 59, 0), utc(2024, 3, 15, 12, 1, 0), "{:%H:%M:%S}.{:03d}", "11:59:00.000"},
        {utc(2024, 3, 15, 12, 0, 5), utc(2024, 3, 15, 12, 2, 0), "{:%M:%S}.{:03d}", "00:05.000"},
        {utc(2024, 3, 15, 12, 0, 5, 0.25), utc(2024, 3, 15, 12, 0, 9), "{:%S}.{:03d}", "05.250"},
    };
    for (const Case &c : cases) {
        const std::string format = time_label_format(c.start, c.end);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(MajorTick(c.start, 0.001, -3, 1, format).label(), c.first_label);
    }
}

// Tick values are sums of whole steps and rarely exact: a tick at +0.020 s above a second of today is stored as
// 0.0199999... above it. The label names the nearest millisecond.
TEST(MajorTickTest, TimeLabelsNameTheNearestMillisecond) {
    const double second = utc(2026, 12, 14, 23, 30, 5);
    const std::string format = "{:%S}.{:03d}";
    for (int k = 0; k < 50; ++k) {
        const MajorTick tick(second + k * 0.02, 0.02, -2, 1, format);
        EXPECT_EQ(fmt::format("05.{:03d}", k * 20), tick.label()) << k;
    }
    struct Case {
        double value;
        const char *label;
    };
    const Case cases[] = {
        {second + 0.0004, "05.000"},
        {second + 0.0006, "05.001"},
        {second + 0.9996, "06.000"},                 // rounds into the next second
        {second - 0.0004, "05.000"},                 // just below the second
        {utc(1970, 1, 1, 0, 0, 0, -0.25), "59.750"}, // before 1970: the second below, and the part above it
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.label, MajorTick(c.value, 0.0001, -4, 1, format).label()) << c.label;
    }
}

TEST(MajorTickTest, ATimeWithoutACalendarFormFailsClearly) {
    EXPECT_THROW(MajorTick(1e300, 1, 0, 1, "{:%S}.{:03d}").label(), fmt::format_error);
    EXPECT_THROW(MajorTick(std::numeric_limits<double>::quiet_NaN(), 1, 0, 1, "{:%S}.{:03d}").label(),
                 fmt::format_error);
}

} // namespace
} // namespace zelvane
