// Texts of dates, times, frequencies, durations and rates shown in tables, panels and tag details.
// Functions of their arguments (UTC through gmtime_r; nothing changes the C locale): any thread may call them.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// The time texts take seconds since 1970-01-01 UTC, cut toward zero to whole seconds, and always show UTC (never the
// local zone). A time the C library cannot convert (not finite, or beyond its calendar) gives an empty text.

// "%x" of the runtime's locale (MM/DD/YY in the default "C" locale).
std::string date_text(double seconds);
// "%r" of the runtime's locale (hh:mm:ss AM/PM in the default "C" locale).
std::string time_text(double seconds);
// "%Y-%m-%d %H:%M:%S UTC".
std::string utc_datetime_text(double seconds);

// "{:1.3f}" with Hz, kHz, MHz or GHz chosen by the signed value (so negative values print in Hz).
std::string frequency_text(double hertz);

// "HH:MM:SS", hours unbounded; negative counts show as 00:00:00.
std::string format_hms(std::int64_t seconds);

// Bits per second in b, kb, Mb, Gb or Tb, three significant digits ("10.0 Mbps", "0.00 bps", "16000 Tbps").
std::string format_bit_rate(double bytes_per_second);

// Rounded whole seconds as "1h 2m 5s", "1m 5s" or "5s"; negative, infinite or NaN gives an em dash (unknown).
std::string format_duration(double seconds);

} // namespace zelvane
