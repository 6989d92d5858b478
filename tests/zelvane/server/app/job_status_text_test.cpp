/*
 * Checks the text helpers behind the job status panel, table by table: the glyph and colour for
 * each JobState, the stage progress line with its remaining time, the parsing of the FFT limit
 * field, and the MD5 verify line built from per-file download results. Each case calls one free
 * function with fixed input and compares its string and PanelColor with the expected ones, so no
 * window or engine is needed.
 */
#include "zelvane/server/app/job_status_text.h"

#include "zelvane/server/engine/download_file.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(JobStatusText, GlyphsAndColours) {
    const struct {
        JobState state;
        const char *glyph;
        PanelColor color;
    } cases[] = {
        {JobState::NOT_STARTED, "\xef\x8a\x8b", LIGHT_BLUE},
        {JobState::IDLE, "\xef\x81\xa8", LIGHT_BLUE},
        {JobState::RUNNING, "/", GREEN},
        {JobState::FAILED, "\xef\x9c\x94", RED},
        {JobState::STOPPED, "\xef\x98\x99", LIGHT_BLUE},
        {JobState::COMPLETED, "\xef\x82\x91", LIGHT_BLUE},
        {JobState::PREVENT_BTL_DOWNLOADS, "\xef\x81\xad", RED},
        {JobState::THROTTLE_BTL_DOWNLOADS, "\xef\x84\xb4", RED},
        {JobState::LOW_DISK_SPACE, "\xef\x81\xb1", RED},
        {static_cast<JobState>(42), "?", RED},
    };
    // Every case passes '/' as the spinner character, so RUNNING shows that character itself;
    // state 42 is outside the enumeration and falls back to "?" in red.
    for (const auto &c : cases) {
        const StatusGlyph glyph = status_glyph(c.state, '/');
        EXPECT_EQ(glyph.glyph, c.glyph) << static_cast<int>(c.state);
        EXPECT_EQ(glyph.color, c.color) << static_cast<int>(c.state);
    }
}

TEST(JobStatusText, StageDetailAndRemainingTime) {
    // 25 % after 100 s: 300 s to go.
    EXPECT_EQ(stage_detail(25.0, 3, 100), "25.00000%. 3 checkpoints. 00:01:40 T-00:05:00");
    // At 0 % there is no rate to extrapolate from, so the remaining time reads N/A while elapsed
    // time still shows.
    EXPECT_EQ(stage_detail(0.0, 0, 100), "0.00000%. 0 checkpoints. 00:01:40 T-N/A");
    // The remaining time follows elapsed × (100 − percent) / percent: 100 % gives 0, and 30 %
    // after 10 s gives 10 × 70 / 30.
    EXPECT_EQ(remaining_time(100.0, 100), "00:00:00");
    EXPECT_EQ(remaining_time(30.0, 10), "00:00:23"); // 23.33 s, truncated
}

TEST(JobStatusText, FftLimitField) {
    const struct {
        const char *text;
        uint64_t value;
    } cases[] = {{"-5", 0}, {"1.5", 1}, {"", 0}, {"abc", 0}, {"42", 42}, {"9999", 9999}, {"0", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(parse_fft_limit(c.text), c.value) << c.text;
    }
}

// Builds a download result with only the fields verify_line reads: index, the published sum, the
// progress of its check and the computed sum.
DownloadFile result(int64_t index, double md5_percent, const std::string &md5, const std::string &md5_result) {
    DownloadFile file;
    file.index = index;
    file.md5 = md5;
    file.md5_percent = md5_percent;
    file.md5_result = md5_result;
    return file;
}

TEST(JobStatusText, VerifyLine) {
    const std::string check = GLYPH_CHECK;
    const std::string cross = GLYPH_CROSS;
    const std::string minus = GLYPH_MINUS;
    struct Case {
        std::vector<DownloadFile> results;
        int64_t file_count;
        std::string text;
        PanelColor color;
    };
    std::vector<Case> cases;
    // No results yet: the minus glyph with one space and the waiting message, in light blue.
    cases.push_back({{}, 3, " " + minus + " Verify MD5: waiting for downloads to complete", LIGHT_BLUE});
    {
        std::vector<DownloadFile> r;
        r.push_back(result(1, 100.0, "a", "a"));
        r.push_back(result(2, 1.0, "b", ""));
        r.push_back(result(3, 100.0, "c", "c"));
        // Three files with one at 1 %: the line starts with the spinner, and each file gives one
        // mark in index order, a check for a matching finished sum and the spinner for one in
        // progress.
        cases.push_back({std::move(r), 3, " |  Verify MD5: " + check + "|" + check, GREEN});
    }
    {
        std::vector<DownloadFile> r;
        r.push_back(result(1, 100.0, "a", "x"));
        r.push_back(result(2, 1.0, "b", ""));
        // A mismatch gives a cross and a red line; the third file has no result and keeps its dot.
        cases.push_back({std::move(r), 3, " |  Verify MD5: " + cross + "|.", RED});
    }
    {
        std::vector<DownloadFile> r;
        r.push_back(result(1, 100.0, "a", "a"));
        r.push_back(result(2, 100.0, "b", "b"));
        // Every file checked and matching: the minus glyph replaces the spinner at the start,
        // followed by two spaces.
        cases.push_back({std::move(r), 2, " " + minus + "  Verify MD5: " + check + check, LIGHT_BLUE});
    }
    {
        // A file without a published sum is accepted on its size once its sum is computed.
        std::vector<DownloadFile> r;
        // The published sum is empty, yet the computed one earns a check.
        r.push_back(result(1, 100.0, "", "0123456789abcdef0123456789abcdef"));
        r.push_back(result(2, 100.0, "b", "b"));
        cases.push_back({std::move(r), 2, " " + minus + "  Verify MD5: " + check + check, LIGHT_BLUE});
    }
    {
        // Not every file has a result yet: still the spinner, unchecked files keep their dot.
        std::vector<DownloadFile> r;
        r.push_back(result(1, 0.0, "a", ""));
        cases.push_back({std::move(r), 2, " |  Verify MD5: ..", LIGHT_BLUE});
    }
    for (const Case &c : cases) {
        // Every case passes '|' as the spinner character, which is why '|' appears in the expected
        // text.
        const VerifyLine line = verify_line(c.results, c.file_count, '|');
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.color, c.color) << c.text;
    }
}

} // namespace
} // namespace zelvane
