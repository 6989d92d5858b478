// Geometry of the file-bounds plot: colours, hit test, ticks, mapping, zoom and fit.
#include "zelvane/server/app/catalogue/file_bounds_view.h"

#include "support/catalogue_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvane {
namespace {

// The flags take precedence in this order: in_next_collection, then previous_job, then downloaded,
// then allowed (UNSELECTED) versus not allowed. The first case shows that SELECTED wins even when
// allowed is false.
TEST(FileBoundsViewTest, FillColourFollowsThePrecedenceOfTheFlags) {
    const struct {
        bool in_next, previous, downloaded, allowed;
        FileBoundsColor expected;
    } cases[] = {
        {true, true, true, false, FileBoundsColor::SELECTED},
        {false, true, true, true, FileBoundsColor::PREVIOUS_JOB},
        {false, false, true, true, FileBoundsColor::DOWNLOADED},
        {false, false, false, true, FileBoundsColor::UNSELECTED},
        {false, false, false, false, FileBoundsColor::NOT_ALLOWED},
    };
    for (const auto &c : cases) {
        OpenDataArchiveFile f;
        f.in_next_collection = c.in_next;
        f.previous_job = c.previous;
        f.downloaded = c.downloaded;
        f.allowed = c.allowed;
        EXPECT_EQ(fill_color_of(f), c.expected);
    }
}

// Bounds are centre ± bandwidth/2 by start to start + duration, so low covers [90, 110] MHz × [0,
// 100] s. ODAFileSet puts low first although high is listed first, and file_at returns the first
// match in set order. Edges are closed: 90/0 is a hit, while 89.99 and 150.01 miss.
TEST(FileBoundsViewTest, HitTestTakesTheFirstFileInOrderWithClosedEdges) {
    auto low = test::catalogue_file("O", 100, 20, 0, 100, 5);   // [90, 110] MHz x [0, 100] s
    auto high = test::catalogue_file("O", 105, 20, 50, 100, 1); // [95, 115] MHz x [50, 150] s
    const ODAFileSet files{high, low};
    const struct {
        double freq, time;
        std::shared_ptr<OpenDataArchiveFile> expected;
    } cases[] = {
        {100, 75, low},   // both hold it: the smaller centre frequency comes first
        {112, 75, high},  // only the second
        {90, 0, low},     // corner, edges count
        {115, 150, high}, // far corner
        {89.99, 50, nullptr}, {100, 150.01, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(file_at(files, c.freq, c.time), c.expected) << c.freq << ", " << c.time;
    }
}

// The target tick count is approximate. For 1095–1505 with a target of 4, the step is 100, giving
// five ticks from 1100 to 1500. For 8420.01–8420.06, a target of 2 gives a step of 0.02, and a
// target of 5 gives 0.01. Labels show as many decimals as the step needs, so 0 prints as "0.0"
// when the step is 0.2.
TEST(FileBoundsViewTest, LinearTicksUseRoundSteps) {
    const struct {
        AxisRange range;
        int target;
        std::vector<std::string> labels;
    } cases[] = {
        {{1095, 1505}, 4, {"1100", "1200", "1300", "1400", "1500"}},
        {{-0.3, 0.3}, 3, {"-0.2", "0.0", "0.2"}},
        {{8420.01, 8420.06}, 2, {"8420.02", "8420.04", "8420.06"}},
        {{8420.01, 8420.06}, 5, {"8420.01", "8420.02", "8420.03", "8420.04", "8420.05", "8420.06"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> labels;
        for (const auto &t : linear_ticks(c.range, c.target)) {
            labels.push_back(t.label);
        }
        EXPECT_EQ(labels, c.labels);
    }
    // A zero-width range or a NaN bound gives no ticks.
    EXPECT_TRUE(linear_ticks({5, 5}, 4).empty());
    EXPECT_TRUE(linear_ticks({NAN, 5}, 4).empty());
}

// The step snaps to whole UTC units: a 140 s range gives 1 minute, about 4 hours gives 2 hours,
// and two days gives 1 day with date-only labels. A 0.2 s range gives 0.1 s with fractional
// seconds.
TEST(FileBoundsViewTest, TimeTicksFallOnWholeUtcUnits) {
    const double day = 1600041600; // 2020-09-14 00:00:00 UTC
    const struct {
        AxisRange range;
        int target;
        std::vector<std::string> labels;
    } cases[] = {
        {{day + 3590, day + 3730}, 3, {"2020-09-14 01:00:00", "2020-09-14 01:01:00", "2020-09-14 01:02:00"}},
        {{day - 7200, day + 7300}, 3, {"2020-09-13 22:00:00", "2020-09-14 00:00:00", "2020-09-14 02:00:00"}},
        {{day - 1, day + 2 * 86400 + 1}, 3, {"2020-09-14", "2020-09-15", "2020-09-16"}},
        {{day + 0.05, day + 0.25}, 2, {"2020-09-14 00:00:00.1", "2020-09-14 00:00:00.2"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> labels;
        for (const auto &t : utc_ticks(c.range, c.target)) {
            labels.push_back(t.label);
        }
        EXPECT_EQ(labels, c.labels);
    }
}

// 400 px over 1000–1400 MHz is 1 px per MHz, so x_of(1100) = 100. 200 px over 0–100 s is 2 px per
// s, so y_of(75) = 150.
TEST(FileBoundsViewTest, MapsZoomsPansAndFits) {
    FileBoundsView v;
    v.set_size(400, 200);
    v.freq = {1000, 1400};
    v.time = {0, 100};
    EXPECT_DOUBLE_EQ(v.x_of(1100), 100);
    EXPECT_DOUBLE_EQ(v.y_of(75), 150) << "later times lower down";
    EXPECT_DOUBLE_EQ(v.freq_at(300), 1300);
    EXPECT_DOUBLE_EQ(v.time_at(50), 25);

    // Pixel 100 is 1100 MHz, a quarter of the way across. The span halves to 200 while 1100 stays
    // a quarter of the way in: 1100 - 0.25 × 200 = 1050.
    v.zoom_freq(100, 0.5); // about 1100 MHz
    EXPECT_DOUBLE_EQ(v.freq.min, 1050);
    EXPECT_DOUBLE_EQ(v.freq.max, 1250);
    // Pixel 200 is the bottom, at 100 s. The span doubles to 200 with 100 s still at the bottom,
    // giving [-100, 100].
    v.zoom_time(200, 2.0); // about the bottom edge
    EXPECT_DOUBLE_EQ(v.time.min, -100);
    EXPECT_DOUBLE_EQ(v.time.max, 100);
    // At 0.5 MHz per px, a 200 px drag shifts frequency by -100 MHz. At 1 s per px, -100 px shifts
    // time by +100 s.
    v.pan(200, -100); // drag right by half, up by half
    EXPECT_DOUBLE_EQ(v.freq.min, 950);
    EXPECT_DOUBLE_EQ(v.time.min, 0);

    // With ranges [950, 1150] MHz and [0, 200] s, x 300 maps to 1100 and x 100 to 1000, y 150 to
    // 150 s and y 50 to 50 s. Corners may come in either order.
    v.zoom_to_box(300, 150, 100, 50);
    EXPECT_DOUBLE_EQ(v.freq.min, 1000);
    EXPECT_DOUBLE_EQ(v.freq.max, 1100);
    EXPECT_DOUBLE_EQ(v.time.min, 50);
    EXPECT_DOUBLE_EQ(v.time.max, 150);
    // A box only 2 px wide is taken as a click and leaves the ranges unchanged.
    v.zoom_to_box(10, 10, 12, 100); // a click, not a box
    EXPECT_DOUBLE_EQ(v.freq.min, 1000);

    v.fit(
        ODAFileSet{test::catalogue_file("O", 1000, 100, 0, 100, 0), test::catalogue_file("O", 1300, 100, 400, 100, 1)});
    // The extents 950–1350 MHz and 0–500 s are each padded by 2% of their span: 8 MHz and 10 s.
    EXPECT_DOUBLE_EQ(v.freq.min, 950 - 8);
    EXPECT_DOUBLE_EQ(v.freq.max, 1350 + 8);
    EXPECT_DOUBLE_EQ(v.time.min, -10);
    EXPECT_DOUBLE_EQ(v.time.max, 510);
    // An empty set still leaves a non-zero frequency span of 1.
    v.fit({});
    EXPECT_DOUBLE_EQ(v.freq.span(), 1.0);
}

// One unit is one pixel here. Ten consecutive files at centre 500 and bandwidth 100 occupy x
// 450–550, from y 100 downwards.
TEST(FileBoundsViewTest, RunsMergeTouchingFilesOfOneBandAndColour) {
    FileBoundsView v;
    v.set_size(1000, 1000);
    v.freq = {0, 1000};
    v.time = {0, 1000};
    const struct {
        const char *name;
        double duration; // seconds = pixels here
        int chosen;      // index of a file in the next collection, or -1
        size_t runs;
        // Tall files give one run with 9 inner edges. Half-pixel files total 5 px, and separators
        // are kept only where edges are at least 2 px apart, leaving 2. Choosing file 4 gives runs
        // 0–3, 4 and 5–9, with 3 + 0 + 4 = 7 separators.
        size_t separators; // in all runs
    } cases[] = {
        {"tall files: one run, an edge between each two", 50, -1, 1, 9},
        {"half-pixel files: one run, edges only 2 pixels apart", 0.5, -1, 1, 2},
        {"a chosen file splits the run in three", 50, 4, 3, 7},
    };
    for (const auto &c : cases) {
        ODAFileSet files;
        for (uint64_t i = 0; i < 10; ++i) {
            auto f = test::catalogue_file("O", 500, 100, 100.0 + c.duration * static_cast<double>(i), c.duration, i);
            f->allowed = true;
            f->in_next_collection = static_cast<int>(i) == c.chosen;
            files.insert(f);
        }
        // At 5000 MHz this file lies outside the 0–1000 view and adds no run.
        files.insert(test::catalogue_file("O", 5000, 100, 0, 10, 99)); // out of view
        FileRuns runs;
        visible_file_runs({files.begin(), files.end()}, v, runs);
        EXPECT_EQ(runs.runs.size(), c.runs) << c.name;
        EXPECT_EQ(runs.separators.size(), c.separators) << c.name;
        ASSERT_FALSE(runs.runs.empty());
        EXPECT_FLOAT_EQ(runs.runs.front().x0, 450.0f);
        EXPECT_FLOAT_EQ(runs.runs.front().y0, 100.0f);
        EXPECT_FLOAT_EQ(runs.runs.back().y1, static_cast<float>(100.0 + 10 * c.duration));
    }
}

// 30000 files form 30 bands of 1000 one-minute steps, fitted into a 400×300 plot. Every seventh
// file is not allowed, so colours keep changing along each band. Runs must still be capped at one
// per band and pixel row, and separators at one per band every 2 rows.
TEST(FileBoundsViewTest, RunsStayBoundedByThePlotSize) {
    FileBoundsView v;
    v.set_size(400, 300);
    ODAFileSet files;
    for (uint64_t i = 0; i < 30000; ++i) {
        auto f = test::catalogue_file("O", 1000.0 + 100.0 * static_cast<double>(i % 30), 90,
                                      60.0 * static_cast<double>(i / 30), 60, i);
        f->allowed = i % 7 != 0; // colours alternate often
        files.insert(f);
    }
    v.fit(files);
    FileRuns runs;
    visible_file_runs({files.begin(), files.end()}, v, runs);
    EXPECT_LE(runs.runs.size(), 30u * 300u) << "at most one run per band and pixel row";
    EXPECT_LE(runs.separators.size(), 30u * 150u);
}

} // namespace
} // namespace zelvane
