// Text forms of times, frequencies, durations and rates.
#include "zelvane/common/base/text_formats.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace zelvane {
namespace {

std::string utc_strftime(double seconds, const char *format) {
    // Keeps the cast to time_t defined; gmtime_r refuses what its calendar cannot hold.
    constexpr double LIMIT = 1e15;
    // NaN, infinities and magnitudes beyond 1e15 seconds give the empty string, as does any later
    // failure.
    if (!std::isfinite(seconds) || std::fabs(seconds) > LIMIT) {
        return {};
    }
    // The cast drops the fraction toward zero. For example, 59.9 shows as second 59, and -0.5
    // shows as the epoch itself.
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&whole, &utc) == nullptr) {
        return {};
    }
    char buffer[128];
    // strftime returns 0 when the result does not fit in 128 bytes, which gives the empty string.
    // The %x and %r conversions follow the current C locale.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &utc);
    return std::string(buffer, length);
}

} // namespace

std::string date_text(double seconds) {
    return utc_strftime(seconds, "%x");
}

std::string time_text(double seconds) {
    return utc_strftime(seconds, "%r");
}

std::string utc_datetime_text(double seconds) {
    std::string text = utc_strftime(seconds, "%Y-%m-%d %H:%M:%S");
    // An empty result stays empty rather than becoming " UTC".
    return text.empty() ? text : fmt::format("{} UTC", text);
}

std::string frequency_text(double hertz) {
    // Negative values also land in the Hz branch. For example, 1500000 gives "1.500 MHz".
    if (hertz < 1000.0) {
        return fmt::format("{:1.3f} Hz", hertz);
    }
    if (hertz < 1000000.0) {
        return fmt::format("{:1.3f} kHz", hertz * 0.001);
    }
    if (hertz < 1000000000.0) {
        return fmt::format("{:1.3f} MHz", hertz * 1e-6);
    }
    return fmt::format("{:1.3f} GHz", hertz * 1e-9);
}

std::string format_hms(std::int64_t seconds) {
    const std::uint64_t total = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    // Negative input is clamped to 0, and hours do not wrap at 24: 90061 gives "25:01:01".
    return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, total % 3600 / 60, total % 60);
}

std::string format_bit_rate(double bytes_per_second) {
    static const char *const UNITS[] = {"b", "kb", "Mb", "Gb", "Tb"};
    double bits = bytes_per_second * 8.0;
    int unit = 0;
    // Scaling stops at Tb, so larger rates print above 1000 Tbps. For example, 1500000 bytes/s is
    // 12000000 bits, which prints as "12.0 Mbps".
    while (bits >= 1000.0 && unit < 4) {
        bits /= 1000.0;
        ++unit;
    }
    const int decimals = bits >= 100.0 ? 0 : (bits >= 10.0 ? 1 : 2);
    return fmt::format("{:.{}f} {}ps", bits, decimals, UNITS[unit]);
}

std::string format_duration(double seconds) {
    // Written as !(seconds >= 0.0) so that NaN, which fails every comparison, also gives the dash,
    // along with negatives and infinity.
    if (!(seconds >= 0.0) || std::isinf(seconds)) {
        return "\u2014";
    }
    // 64 bits so that absurd estimates do not overflow; every realistic value is far inside 32 bits.
    constexpr double LIMIT = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    // Rounds to the nearest second, so 3599.6 becomes 3600 and prints "1h 0m 0s".
    const std::int64_t total =
        seconds + 0.5 >= LIMIT ? static_cast<std::int64_t>(LIMIT) : static_cast<std::int64_t>(seconds + 0.5);
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = total % 3600 / 60;
    const std::int64_t rest = total % 60;
    if (hours > 0) {
        return fmt::format("{}h {}m {}s", hours, minutes, rest);
    }
    if (minutes > 0) {
        return fmt::format("{}m {}s", minutes, rest);
    }
    return fmt::format("{}s", rest);
}

} // namespace zelvane
