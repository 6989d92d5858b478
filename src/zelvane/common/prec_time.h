// Time values of the raw-data path: whole seconds plus a fractional part, so that sample times of long recordings
// keep sub-nanosecond resolution.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// An absolute time in Unix seconds, or a time difference. Every operation normalises by truncation toward zero:
// the fraction keeps the sign of the sum that produced it and its magnitude stays below 1. Two values are equal
// when their seconds are equal and their fractions differ by less than 1e-12.
struct PrecTime {
    int64_t seconds = 0;
    double fraction = 0.0;

    PrecTime() = default;
    explicit PrecTime(double s);
    PrecTime(int64_t whole, double s);

    PrecTime operator+(double d) const;
    PrecTime operator+(const PrecTime &o) const;
    PrecTime operator-(const PrecTime &o) const;
    // Negative factors throw "PrecTime::operator*(): other < 0".
    PrecTime operator*(double k) const;
    PrecTime operator*(int64_t n) const;
    // Divisors of zero or less throw "PrecTime::operator/(): other <= 0". The quotient of two times is a count of
    // intervals with its fractional part; take to_double() of it.
    PrecTime operator/(double k) const;
    PrecTime operator/(const PrecTime &o) const;

    bool operator!=(const PrecTime &o) const;
    bool operator==(const PrecTime &o) const { return !(*this != o); }
    // Compares whole seconds first and never re-normalises the sign: 5 s - 0.7 s is not less than 4.9 s.
    bool operator<(const PrecTime &o) const;
    bool operator<=(double d) const;

    double to_double() const;
    // Seconds, ".", then the fraction's first 15 digits (zero-filled), e.g. "7.007812500000000".
    std::string to_string() const;
};

} // namespace zelvane
