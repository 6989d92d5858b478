// The texts, glyphs and colours of the job panels, computed without the GUI so that they are tested headless.
#pragma once

#include "zelvane/common/base/text_formats.h"
#include "zelvane/server/engine/job_state.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane {

struct DownloadFile;

using PanelColor = std::array<float, 4>; // red, green, blue, alpha
inline constexpr PanelColor LIGHT_BLUE{0.265625f, 0.734375f, 0.84375f, 1.0f};
inline constexpr PanelColor GREEN{0.0f, 1.0f, 0.0f, 1.0f};
inline constexpr PanelColor RED{1.0f, 0.0f, 0.0f, 1.0f};

// Icon-font code points (UTF-8) of the panels.
inline constexpr const char *GLYPH_CHECK = "\xef\x80\x8c"; // U+F00C
inline constexpr const char *GLYPH_CROSS = "\xef\x80\x8d"; // U+F00D
inline constexpr const char *GLYPH_MINUS = "\xef\x81\xa8"; // U+F068
inline constexpr const char *GLYPH_TRASH = "\xef\x87\xb8"; // U+F1F8

struct StatusGlyph {
    std::string glyph;
    PanelColor color;
};

// The glyph and colour of one stage's state; RUNNING shows `spinner`.
StatusGlyph status_glyph(JobState state, char spinner);

// "N/A" for a percent of 0, else format_hms of the remaining whole seconds.
std::string remaining_time(double percent, int64_t elapsed);
// The detail of a stage line: "{:1.5f}%. {} checkpoints. {} T-{}".
std::string stage_detail(double percent, uint64_t checkpoints, int64_t elapsed);

// The "Limit Number of FFTs" field: a decimal integer; negative numbers and other texts give 0.
uint64_t parse_fft_limit(const char *text);

struct VerifyLine {
    std::string text;
    PanelColor color;
};
// The MD5 line of the status panel from the download's results and file count.
VerifyLine verify_line(const std::vector<DownloadFile> &results, int64_t file_count, char spinner);

} // namespace zelvane
