// Rounding ticks to their step and writing their labels.
#include "zelvane/client/frontend/view/major_tick.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace zelvane {

namespace {

// Beyond this a quotient no longer fits a 64-bit integer; such values are kept as they are.
constexpr double INT64_LIMIT = 9.2e18;

} // namespace

MajorTick::MajorTick(double value, double step, int64_t exponent, int kind, std::string time_format)
    : value(value), exponent(exponent), kind(kind), time_format(std::move(time_format)) {
    const double quotient = std::round(value / step);
    if (std::isfinite(quotient) && std::fabs(quotient) < INT64_LIMIT) {
        this->value = static_cast<double>(static_cast<int64_t>(quotient)) * step;
    }
}

MajorTick::MajorTick(int kind) : kind(kind) {}

std::string MajorTick::label() const {
    if (kind == 0) {
        if (std::isnan(value)) {
            return "NaN";
        }
        if (std::isinf(value)) {
            return value > 0 ? "+Inf" : "-Inf";
        }
        if (value == 0.0) {
            return "0";
        }
        if (exponent < 0) {
            return fmt::format("{0:.{1}f}", value, -exponent);
        }
        if (std::fabs(value) >= INT64_LIMIT) {
            return fmt::format("{:.0f}", value);
        }
        return fmt::format("{:d}", static_cast<int64_t>(value));
    }
    if (kind == 1) {
        if (!std::isfinite(value) || std::fabs(value) >= INT64_LIMIT) {
            throw fmt::format_error("time_t value out of range");
        }
        // Rounded to the millisecond, not cut: a tick at +0.020 s is stored as 0.0199999... above its second and
        // would otherwise read "00.019". A tick that rounds up to the next second is labelled with that second.
        const double whole = std::floor(value);
        auto seconds = static_cast<int64_t>(whole);
        auto milliseconds = static_cast<int>(std::llround((value - whole) * 1000.0));
        if (milliseconds == 1000) {
            ++seconds;
            milliseconds = 0;
        }
        return fmt::format(fmt::runtime(time_format), fmt::gmtime(static_cast<std::time_t>(seconds)), milliseconds);
    }
    return {};
}

} // namespace zelvane
