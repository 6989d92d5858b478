// The texts, glyphs and colours of the job panels.
#include "zelvane/server/app/job_status_text.h"

#include "zelvane/server/engine/download_file.h"

#include <fmt/format.h>

#include <cstdio>

namespace zelvane {

// Every JobState gets its own glyph. RUNNING shows the caller's spinner character in green, so
// only that glyph changes between frames. FAILED, PREVENT_BTL_DOWNLOADS, THROTTLE_BTL_DOWNLOADS
// and LOW_DISK_SPACE are red, and the other states are light blue.
StatusGlyph status_glyph(JobState state, char spinner) {
    switch (state) {
    case JobState::NOT_STARTED:
        return {"\xef\x8a\x8b", LIGHT_BLUE}; // U+F28B
    case JobState::IDLE:
        return {GLYPH_MINUS, LIGHT_BLUE};
    case JobState::RUNNING:
        return {std::string(1, spinner), GREEN};
    case JobState::FAILED:
        return {"\xef\x9c\x94", RED}; // U+F714
    case JobState::STOPPED:
        return {"\xef\x98\x99", LIGHT_BLUE}; // U+F619
    case JobState::COMPLETED:
        return {"\xef\x82\x91", LIGHT_BLUE}; // U+F091
    case JobState::PREVENT_BTL_DOWNLOADS:
        return {"\xef\x81\xad", RED}; // U+F06D
    case JobState::THROTTLE_BTL_DOWNLOADS:
        return {"\xef\x84\xb4", RED}; // U+F134
    case JobState::LOW_DISK_SPACE:
        return {"\xef\x81\xb1", RED}; // U+F071
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to
    // JobState. It keeps every path returning a glyph.
    return {"?", RED};
}

std::string remaining_time(double percent, int64_t elapsed) {
    // Zero progress gives no rate to extrapolate from, and the division below would be by zero.
    if (percent == 0.0) {
        return "N/A";
    }
    // Total time is projected as elapsed divided by the fraction done, and elapsed is then
    // subtracted. For example, 25% after 300 s gives 300 / 0.25 = 1200 s in all, which leaves 900
    // s. A percent above 100 gives a negative figure, which is shown as 0.
    const double remaining = static_cast<double>(elapsed) / (percent * 0.01) - static_cast<double>(elapsed);
    return format_hms(remaining > 0.0 ? static_cast<int64_t>(remaining) : 0);
}

std::string stage_detail(double percent, uint64_t checkpoints, int64_t elapsed) {
    // For example, 12.5% with 4 checkpoints after 60 s reads "12.50000%. 4 checkpoints. " followed
    // by the format_hms of 60, then " T-" and the format_hms of 420 s.
    return fmt::format("{:1.5f}%. {} checkpoints. {} T-{}", percent, checkpoints, format_hms(elapsed),
                       remaining_time(percent, elapsed));
}

uint64_t parse_fft_limit(const char *text) {
    int value = 0;
    // sscanf reads only a leading integer, so "12abc" gives 12. A text that does not start with a
    // number, or a negative value, falls back to 0.
    if (std::sscanf(text, "%d", &value) != 1 || value < 0) {
        return 0;
    }
    return static_cast<uint64_t>(value);
}

VerifyLine verify_line(const std::vector<DownloadFile> &results, int64_t file_count, char spinner) {
    if (results.empty()) {
        return {fmt::format(" {} Verify MD5: waiting for downloads to complete", GLYPH_MINUS), LIGHT_BLUE};
    }
    PanelColor color = LIGHT_BLUE;
    bool red = false;
    bool pending = false;
    // Each file of the download gets one mark, at 1-based index i-1, and starts as "." (not yet
    // checked). A file count of zero or less gives an empty row.
    std::vector<std::string> marks(file_count > 0 ? static_cast<size_t>(file_count) : 0, ".");
    for (const DownloadFile &result : results) {
        if (result.index < 1 || static_cast<size_t>(result.index) > marks.size()) {
            continue; // a result of no file of this download: nothing to mark
        }
        std::string &mark = marks[static_cast<size_t>(result.index - 1)];
        // A result at 0% is unchecked. At 100% or more it is finished and compared. Anything in
        // between is in progress and shows the spinner.
        if (result.md5_percent == 0.0) {
            mark = ".";
        } else if (result.md5_percent >= 100.0) {
            // A file without a published sum is accepted on its size, which its sum is computed only for.
            if (result.md5_result == result.md5 || (result.md5.empty() && !result.md5_result.empty())) {
                mark = GLYPH_CHECK;
            } else {
                mark = GLYPH_CROSS;
                red = true;
                // One mismatch makes the line red for good: the `!red` test below stops a later
                // in-progress file from turning it back to green.
                color = RED;
            }
        } else {
            mark = std::string(1, spinner);
            pending = true;
            if (!red) {
                color = GREEN;
            }
        }
    }
    // The line counts as done only when no check is in progress and there is one result per file.
    // A finished line leads with the minus glyph and a running one with the spinner.
    const bool all_done = !pending && static_cast<int64_t>(results.size()) == file_count;
    std::string text =
        fmt::format(" {} {}", all_done ? std::string(GLYPH_MINUS) : std::string(1, spinner), " Verify MD5: ");
    for (const std::string &mark : marks) {
        text += mark;
    }
    return {text, color};
}

} // namespace zelvane
