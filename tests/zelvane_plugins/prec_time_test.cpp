// Precise time: construction, normalisation, arithmetic, comparison and text form.
#include "zelvane_plugins/prec_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

// Sets the fields directly, without the constructor's normalisation, so tests can build values
// such as (5, -0.7) or (6, -0.4).
PrecTime held(int64_t seconds, double fraction) {
    PrecTime t;
    t.seconds = seconds;
    t.fraction = fraction;
    return t;
}

// Splitting truncates toward zero, and the fraction keeps the value's sign: -1.5 becomes (-1,
// -0.5). A fraction of 1 or more carries its whole part into seconds: (2, 1.25) becomes (3, 0.25),
// and (2, -2.5) becomes (0, -0.5).
TEST(PrecTimeTest, ConstructionNormalisesByTruncation) {
    struct Case {
        PrecTime value;
        int64_t seconds;
        double fraction;
    } cases[] = {
        {PrecTime(), 0, 0.0},
        {PrecTime(-1.5), -1, -0.5},
        {PrecTime(1.6e9 + 0.25), 1600000000, 0.25},
        {PrecTime(int64_t{2}, 0.75), 2, 0.75},
        {PrecTime(int64_t{2}, 1.25), 3, 0.25},
        {PrecTime(int64_t{2}, -2.5), 0, -0.5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.value.seconds, c.seconds);
        EXPECT_DOUBLE_EQ(c.value.fraction, c.fraction);
    }
}

// Results carry the fraction's whole part into seconds by truncation: 10.75+0.5 gives (11, 0.25),
// and -0.25-0.9 = -1.15 gives (-1, -0.15). Multiplying 3.5 by 0.5 gives 1.75 = (1, 0.75), so the
// fractional part of seconds times factor moves into the fraction. Subtraction leaves 5-0.7 as (5,
// -0.7) rather than (4, 0.3).
TEST(PrecTimeTest, ArithmeticCarriesFractionIntoSeconds) {
    struct Case {
        const char *what;
        PrecTime result;
        int64_t seconds;
        double fraction;
    } cases[] = {
        {"5 - 0.7", PrecTime(5.0) - PrecTime(0.7), 5, -0.7},
        {"0.75 + 0.5", held(10, 0.75) + 0.5, 11, 0.25},
        {"0.75 + 0.75 (times)", held(10, 0.75) + held(1, 0.75), 12, 0.5},
        {"-0.25 + -0.9", held(0, -0.25) + (-0.9), -1, -0.15},
        {"2.5 * 3.0", held(2, 0.5) * 3.0, 7, 0.5},
        {"3.5 * 0.5 (seconds part fractional)", held(3, 0.5) * 0.5, 1, 0.75},
        {"2.5 * int 3", held(2, 0.5) * int64_t{3}, 7, 0.5},
        {"anything * 0", held(123, 0.25) * 0.0, 0, 0.0},
        {"7.5 / 2", held(7, 0.5) / 2.0, 3, 0.75},
        {"9 / 2.25 (times)", held(9, 0.0) / held(2, 0.25), 4, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result.seconds, c.seconds);
        EXPECT_NEAR(c.result.fraction, c.fraction, 1e-12);
    }
    EXPECT_NEAR((PrecTime(5.0) - PrecTime(0.7)).to_double(), 4.3, 1e-15);
}

// A double near 1.6e9 s has a spacing of about 2.4e-7 s, far coarser than this 3.3e-7 s period.
// Summing must still stay within 1e-9 s of 1e7 periods, and the product form must land exactly on
// 3 extra seconds plus 1/3.
TEST(PrecTimeTest, KeepsSubNanosecondResolutionNearUnixEpochNow) {
    // One sample period at 3 MHz, added ten million times to a 2020 time stamp, must not drift.
    const double period = 1.0 / 3e6;
    PrecTime start(int64_t{1590886800}, 0.0);
    PrecTime t = start;
    for (int i = 0; i < 10000000; ++i) {
        t = t + period;
    }
    const PrecTime elapsed = t - start;
    EXPECT_NEAR(elapsed.to_double(), 1e7 * period, 1e-9);
    const PrecTime by_product = start + PrecTime(period) * int64_t{10000000};
    EXPECT_EQ(by_product.seconds, 1590886803);
    EXPECT_NEAR(by_product.fraction, 1.0 / 3.0, 1e-12);
}

// Ordering checks whole seconds first: a has more seconds than b, so b < a even though a is
// smaller in value. Equality and < treat fractions 5e-13 apart as equal, but fractions 2e-12 apart
// as different.
TEST(PrecTimeTest, ComparisonsUseWholeSecondsFirstAndTolerance) {
    const PrecTime a = held(5, -0.7); // 4.3 s, not re-normalised
    const PrecTime b = held(4, 0.9);  // 4.9 s
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a != b);

    const PrecTime c = held(7, 0.5);
    const PrecTime d = held(7, 0.5 + 5e-13);
    EXPECT_FALSE(c != d);
    EXPECT_TRUE(c == d);
    EXPECT_FALSE(c < d);
    EXPECT_FALSE(d < c);
    const PrecTime e = held(7, 0.5 + 2e-12);
    EXPECT_TRUE(c != e);
    EXPECT_TRUE(c < e);
    EXPECT_FALSE(e < c);
}

// A value equal to the bound, or above it by 5e-13, counts as less or equal. A value 1e-12 above
// the bound does not.
TEST(PrecTimeTest, LessOrEqualToDouble) {
    struct Case {
        PrecTime value;
        double bound;
        bool expected;
    } cases[] = {
        {held(0, 0.0), 0.0, true},   {held(-3, 0.2), 0.0, true},   {held(0, -0.1), 0.0, true},
        {held(2, 0.0), 0.0, false},  {held(0, 1e-12), 0.0, false}, {held(0, 5e-13), 0.0, true},
        {held(5, 0.9), 5.5, false},  {held(5, 0.4), 5.5, true},    {held(5, 0.5), 5.5, true},
        {held(6, -0.4), 5.5, false}, // whole seconds decide, without re-normalising
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.value <= c.bound, c.expected) << c.value.seconds << " " << c.value.fraction << " <= " << c.bound;
    }
}

// A negative factor, whether double or int64_t, throws. So does a divisor that is zero or
// negative, as a double or as a PrecTime such as (-1, 0.5). Each throws std::runtime_error with
// the listed message.
TEST(PrecTimeTest, NegativeFactorsAndNonPositiveDivisorsThrow) {
    const PrecTime t = held(3, 0.5);
    struct Case {
        const char *what;
        void (*op)(const PrecTime &);
        const char *message;
    } cases[] = {
        {"* -1.0", [](const PrecTime &x) { (void)(x * -1.0); }, "PrecTime::operator*(): other < 0"},
        {"* int -1", [](const PrecTime &x) { (void)(x * int64_t{-1}); }, "PrecTime::operator*(): other < 0"},
        {"/ 0.0", [](const PrecTime &x) { (void)(x / 0.0); }, "PrecTime::operator/(): other <= 0"},
        {"/ -2.0", [](const PrecTime &x) { (void)(x / -2.0); }, "PrecTime::operator/(): other <= 0"},
        {"/ zero time", [](const PrecTime &x) { (void)(x / PrecTime()); }, "PrecTime::operator/(): other <= 0"},
        {"/ negative time", [](const PrecTime &x) { (void)(x / held(-1, 0.5)); }, "PrecTime::operator/(): other <= 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // If op returns normally, ADD_FAILURE records it. Only std::runtime_error is caught, so
        // any other exception type escapes and fails the test.
        try {
            c.op(t);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The text is seconds, a dot, then the fraction scaled by 1e15 and zero-padded to 15 characters. A
// negative fraction keeps its minus sign after the dot.
TEST(PrecTimeTest, TextFormHasFifteenFractionDigits) {
    EXPECT_EQ(PrecTime().to_string(), "0.000000000000000");
    EXPECT_EQ(held(1600000000, 0.25).to_string(), "1600000000.250000000000000");
    EXPECT_EQ(held(7, 0.0078125).to_string(), "7.007812500000000");
    EXPECT_EQ(held(-2, -0.5).to_string(), "-2.-500000000000000");
    // A short negative fraction: the zero fill comes before its sign.
    EXPECT_EQ(held(0, -std::ldexp(1.0, -40)).to_string(), "0.00000000000-909");
}

} // namespace
} // namespace zelvane
