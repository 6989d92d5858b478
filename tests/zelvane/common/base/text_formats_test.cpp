/*
 * Checks the UTC date, time and date-time texts, frequency, duration and bit-rate texts. A fixture
 * pins the process's time zone and locale for every test and puts the zone back afterwards. Each
 * test walks a table of inputs and expected texts, and names the failing input in the message. The
 * tables also cover rounding, unit changes, negative input and non-finite input.
 */
#include "zelvane/common/base/text_formats.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace zelvane {
namespace {

// The texts must show UTC whatever the local zone is, and the locale-dependent forms are checked in the "C" locale.
class TextFormats : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *tz = std::getenv("TZ")) {
            saved_tz = tz;
        }
        ::setenv("TZ", "XYZ-13", 1); // 13 hours ahead of UTC: any use of local time changes the date
        ::tzset();
        // The "C" locale fixes the AM/PM and digit forms that the expected texts are written in.
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override {
        if (saved_tz) {
            ::setenv("TZ", saved_tz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Empty when TZ was unset, so TearDown unsets it again rather than setting it to some zone.
    std::optional<std::string> saved_tz;
};

// 1700000000.9 shows second 20, not 21, and -0.9 shows the epoch itself. The year 3000 comes out
// as "00" in the two-digit date form. NaN, infinity and 1e300 each give three empty texts.
TEST_F(TextFormats, TimeTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double seconds;
        const char *date;
        const char *time;
        const char *datetime;
    } cases[] = {
        {0.0, "01/01/70", "12:00:00 AM", "1970-01-01 00:00:00 UTC"},
        {1700000000.9, "11/14/23", "10:13:20 PM", "2023-11-14 22:13:20 UTC"}, // cut, not rounded
        {1516219893.0, "01/17/18", "08:11:33 PM", "2018-01-17 20:11:33 UTC"},
        {43200.0, "01/01/70", "12:00:00 PM", "1970-01-01 12:00:00 UTC"},
        {-0.9, "01/01/70", "12:00:00 AM", "1970-01-01 00:00:00 UTC"}, // toward zero
        {32503680000.0, "01/01/00", "12:00:00 AM", "3000-01-01 00:00:00 UTC"},
        {nan, "", "", ""},
        {std::numeric_limits<double>::infinity(), "", "", ""},
        {1e300, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(date_text(c.seconds), c.date);
        EXPECT_EQ(time_text(c.seconds), c.time);
        EXPECT_EQ(utc_datetime_text(c.seconds), c.datetime);
    }
}

// Each unit is a thousand times the one before, up to GHz. A negative rate is never scaled: -2e6
// stays in Hz, with three decimals.
TEST_F(TextFormats, FrequencyText) {
    const struct {
        double hertz;
        const char *text;
    } cases[] = {
        {0.0, "0.000 Hz"},     {999.9995, "1000.000 Hz"}, // the unit is chosen before rounding
        {1000.0, "1.000 kHz"}, {2929687.5, "2.930 MHz"},       {999999999.0, "1000.000 MHz"},
        {1e9, "1.000 GHz"},    {11467285156.25, "11.467 GHz"}, {-2e6, "-2000000.000 Hz"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(frequency_text(c.hertz), c.text) << c.hertz;
    }
}

// 59.6 rounds to 60 seconds and carries into the minutes, giving "1m 0s". Hours never roll over
// into days, so 360000 s is "100h 0m 0s". Negative, NaN and infinite input give an em dash. 1e30
// is only required to give some text.
TEST_F(TextFormats, Durations) {
    const struct {
        double seconds;
        const char *text;
    } cases[] = {
        {0.0, "0s"},
        {59.4, "59s"},
        {59.6, "1m 0s"},
        {65.0, "1m 5s"},
        {3600.0, "1h 0m 0s"},
        {3725.4, "1h 2m 5s"},
        {360000.0, "100h 0m 0s"},
        {-1.0, "\u2014"},
        {std::numeric_limits<double>::quiet_NaN(), "\u2014"},
        {std::numeric_limits<double>::infinity(), "\u2014"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
    }
    EXPECT_FALSE(format_duration(1e30).empty());

    const struct {
        std::int64_t seconds;
        const char *text;
    } hms[] = {{0, "00:00:00"},    {100, "00:01:40"},     {300, "00:05:00"},
               {3725, "01:02:05"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
    // format_hms pads to two digits but lets the hours grow past 99. A negative count shows as
    // zero.
    for (const auto &c : hms) {
        EXPECT_EQ(format_hms(c.seconds), c.text) << c.seconds;
    }
}

// The input is in bytes per second and the text is in bits: 12.5 B/s is 100 bits. 999 B/s is 7992
// bits, shown as "7.99 kbps". The cases show three significant digits. Past Tbps the unit stops
// growing, so 2e15 B/s is "16000 Tbps".
TEST_F(TextFormats, BitRates) {
    const struct {
        double bytes_per_second;
        const char *text;
    } cases[] = {
        {0.0, "0.00 bps"},     {1.0, "8.00 bps"},   {12.5, "100 bps"},    {999.0, "7.99 kbps"},
        {1.25e6, "10.0 Mbps"}, {2e12, "16.0 Tbps"}, {2e15, "16000 Tbps"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_bit_rate(c.bytes_per_second), c.text) << c.bytes_per_second;
    }
}

} // namespace
} // namespace zelvane
