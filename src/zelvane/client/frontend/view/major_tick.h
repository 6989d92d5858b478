// One labelled tick of an axis: its value and how to write it.
// Threads: a plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// kind: 0 a number with as many decimals as the step needs, 1 a UTC time (seconds since 1970) in `time_format`,
// anything else no label.
class MajorTick {
public:
    // The value is stored rounded to a whole multiple of `step`.
    MajorTick(double value, double step, int64_t exponent, int kind, std::string time_format);
    explicit MajorTick(int kind);

    // Throws fmt::format_error "time_t value out of range" for a time that has no calendar form.
    std::string label() const;

    double value = 0.0;
    int64_t exponent = 0;
    int kind = 0;
    std::string time_format;
};

} // namespace zelvane
