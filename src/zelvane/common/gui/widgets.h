// Small widgets shared by the windows of both programs.
// Threads: GUI thread only (ImGui), except `spinner_char_at` and `format_slider_time`, functions of their arguments
// only.
#pragma once

#include <string>

namespace zelvane {

// One of '|', '/', '-', '\\' by the GUI clock, changing every 50 ms.
char spinner_char();
// The spinner character at a given GUI time in seconds.
char spinner_char_at(double seconds);

// Moves the cursor right so that `text` is centred in the current column or content region; never moves it left.
void center_text_cursor(const char *text);

// "(?)" (or `label`) in the disabled colour; hovering it shows `text` as a wrapped tooltip.
void help_marker(const char *text, const char *label = nullptr);

// A slider over a double; returns whether the value changed.
bool slider_double(const char *label, double &value, double minimum, double maximum, const char *format = "%.3f",
                   int flags = 0);

// A slider over seconds since 1970 that shows the UTC time in `time_format` followed by ".mmm".
bool slider_time(const char *label, double &seconds, double minimum, double maximum,
                 const char *time_format = "%Y-%m-%d %H:%M:%S", int flags = 0);

// The display text of slider_time: the UTC time of the whole seconds in `time_format` (at most 79 characters) and a
// dot with the truncated thousandths of the fraction.
std::string format_slider_time(double seconds, const char *time_format);

} // namespace zelvane
