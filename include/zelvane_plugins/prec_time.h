// Time values of the raw-data path: whole seconds plus a fractional part, so that sample times of long recordings
// keep sub-nanosecond resolution. Handed to IQ processors inside `ExtractedIQ`, so it is header-only: a plug-in
// uses it without linking any library of the program.
//
// Threads: a plain value; any thread may use its own copies, and shared ones need the holder's lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelvane {

// An absolute time in Unix seconds, or a time difference. Every operation normalises by truncation toward zero:
// the fraction keeps the sign of the sum that produced it and its magnitude stays below 1. Two values are equal
// when their seconds are equal and their fractions differ by less than 1e-12.
struct PrecTime {
    int64_t seconds = 0;
    double fraction = 0.0;

    PrecTime() = default;
    explicit PrecTime(double s) : PrecTime(0, s) {}
    PrecTime(int64_t whole, double s) {
        const double carry = std::trunc(s);
        seconds = whole + static_cast<int64_t>(carry);
        fraction = s - carry;
    }

    PrecTime operator+(double d) const { return normalised(seconds, fraction + d); }
    PrecTime operator+(const PrecTime &o) const { return normalised(seconds + o.seconds, fraction + o.fraction); }
    PrecTime operator-(const PrecTime &o) const { return normalised(seconds - o.seconds, fraction - o.fraction); }

    // Negative factors throw "PrecTime::operator*(): other < 0".
    PrecTime operator*(double k) const {
        if (k < 0) {
            throw std::runtime_error("PrecTime::operator*(): other < 0");
        }
        const double p = static_cast<double>(seconds) * k;
        const double whole = std::trunc(p);
        return normalised(static_cast<int64_t>(whole), fraction * k + (p - whole));
    }
    PrecTime operator*(int64_t n) const {
        if (n < 0) {
            throw std::runtime_error("PrecTime::operator*(): other < 0");
        }
        return normalised(seconds * n, static_cast<double>(n) * fraction);
    }

    // Divisors of zero or less throw "PrecTime::operator/(): other <= 0". The quotient of two times is a count of
    // intervals with its fractional part; take to_double() of it.
    PrecTime operator/(double k) const {
        if (!(k > 0)) {
            throw std::runtime_error("PrecTime::operator/(): other <= 0");
        }
        const double q = static_cast<double>(seconds) / k;
        const double whole = std::trunc(q);
        return normalised(static_cast<int64_t>(whole), fraction / k + (q - whole));
    }
    PrecTime operator/(const PrecTime &o) const { return *this / o.to_double(); }

    bool operator!=(const PrecTime &o) const {
        if (seconds != o.seconds) {
            return true;
        }
        return std::abs(fraction - o.fraction) >= TOLERANCE;
    }
    bool operator==(const PrecTime &o) const { return !(*this != o); }

    // Compares whole seconds first and never re-normalises the sign: 5 s - 0.7 s is not less than 4.9 s.
    bool operator<(const PrecTime &o) const {
        if (seconds != o.seconds) {
            return seconds < o.seconds;
        }
        if (std::abs(fraction - o.fraction) < TOLERANCE) {
            return false;
        }
        return o.fraction > fraction;
    }
    bool operator<=(double d) const {
        const double whole = std::trunc(d);
        const auto w = static_cast<int64_t>(whole);
        const double g = d - whole;
        if (seconds != w) {
            return seconds < w;
        }
        if (std::abs(fraction - g) < TOLERANCE) {
            return true;
        }
        return g >= fraction;
    }

    double to_double() const { return static_cast<double>(seconds) + fraction; }

    // Seconds, ".", then the fraction's first 15 digits (zero-filled), e.g. "7.007812500000000". The sign of a
    // negative fraction comes after the fill, e.g. "0.000000000000-10".
    std::string to_string() const {
        std::string digits = std::to_string(static_cast<int64_t>(std::trunc(fraction * 1e15)));
        if (digits.size() < 15) {
            digits.insert(0, 15 - digits.size(), '0');
        }
        return std::to_string(seconds) + "." + digits;
    }

private:
    static constexpr double TOLERANCE = 1e-12;

    // Carries the integer part of a fractional sum into the whole seconds.
    static PrecTime normalised(int64_t whole, double f) {
        PrecTime t;
        const double carry = std::trunc(f);
        t.seconds = whole + static_cast<int64_t>(carry);
        t.fraction = f - carry;
        return t;
    }
};

} // namespace zelvane
