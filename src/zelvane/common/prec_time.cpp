// Arithmetic, comparison and text form of PrecTime.
#include "zelvane/common/prec_time.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace zelvane {

namespace {

constexpr double kTolerance = 1e-12;

// Carries the integer part of a fractional sum into the whole seconds.
PrecTime normalised(int64_t whole, double f) {
    PrecTime t;
    // std::trunc carries toward zero, so the fraction keeps the sign of the sum and stays below 1
    // in magnitude. Seconds 5 with 0.7 + 0.6 gives 6 and 0.3, while seconds 2 with -0.5 stays 2
    // and -0.5.
    const double carry = std::trunc(f);
    t.seconds = whole + static_cast<int64_t>(carry);
    t.fraction = f - carry;
    return t;
}

} // namespace

PrecTime::PrecTime(double s) : PrecTime(0, s) {}

PrecTime::PrecTime(int64_t whole, double s) {
    const double carry = std::trunc(s);
    seconds = whole + static_cast<int64_t>(carry);
    fraction = s - carry;
}

PrecTime PrecTime::operator+(double d) const {
    return normalised(seconds, fraction + d);
}

PrecTime PrecTime::operator+(const PrecTime &o) const {
    return normalised(seconds + o.seconds, fraction + o.fraction);
}

PrecTime PrecTime::operator-(const PrecTime &o) const {
    return normalised(seconds - o.seconds, fraction - o.fraction);
}

PrecTime PrecTime::operator*(double k) const {
    if (k < 0) {
        throw std::runtime_error("PrecTime::operator*(): other < 0");
    }
    const double p = static_cast<double>(seconds) * k;
    const double whole = std::trunc(p);
    // The whole seconds are multiplied on their own, and the fractional part of that product moves
    // into the fraction. For 3.5 × 1.5: p = 4.5, whole 4, fraction 0.75 + 0.5 = 1.25, normalised
    // to 5 and 0.25.
    return normalised(static_cast<int64_t>(whole), fraction * k + (p - whole));
}

PrecTime PrecTime::operator*(int64_t n) const {
    if (n < 0) {
        throw std::runtime_error("PrecTime::operator*(): other < 0");
    }
    return normalised(seconds * n, static_cast<double>(n) * fraction);
}

PrecTime PrecTime::operator/(double k) const {
    // Written as !(k > 0) so that zero and NaN are refused along with negatives.
    if (!(k > 0)) {
        throw std::runtime_error("PrecTime::operator/(): other <= 0");
    }
    const double q = static_cast<double>(seconds) / k;
    const double whole = std::trunc(q);
    // Same split as multiplication. For 7.5 / 2: q = 3.5, whole 3, fraction 0.25 + 0.5 = 0.75,
    // giving 3.75.
    return normalised(static_cast<int64_t>(whole), fraction / k + (q - whole));
}

PrecTime PrecTime::operator/(const PrecTime &o) const {
    // Goes through to_double, so dividing by a PrecTime has only double precision.
    return *this / o.to_double();
}

bool PrecTime::operator!=(const PrecTime &o) const {
    if (seconds != o.seconds) {
        return true;
    }
    // Fractions closer than kTolerance count as equal, so != and < agree on which times are the
    // same.
    return std::abs(fraction - o.fraction) >= kTolerance;
}

bool PrecTime::operator<(const PrecTime &o) const {
    if (seconds != o.seconds) {
        return seconds < o.seconds;
    }
    if (std::abs(fraction - o.fraction) < kTolerance) {
        return false;
    }
    return o.fraction > fraction;
}

bool PrecTime::operator<=(double d) const {
    const double whole = std::trunc(d);
    const auto w = static_cast<int64_t>(whole);
    const double g = d - whole;
    if (seconds != w) {
        return seconds < w;
    }
    if (std::abs(fraction - g) < kTolerance) {
        return true;
    }
    return g >= fraction;
}

double PrecTime::to_double() const {
    return static_cast<double>(seconds) + fraction;
}

std::string PrecTime::to_string() const {
    std::ostringstream out;
    // Prints fifteen zero-padded digits of the truncated fraction, so 2 s and 0.5 print as
    // 2.500000000000000.
    out << seconds << "." << std::setw(15) << std::setfill('0') << static_cast<int64_t>(std::trunc(fraction * 1e15));
    return out.str();
}

} // namespace zelvane
