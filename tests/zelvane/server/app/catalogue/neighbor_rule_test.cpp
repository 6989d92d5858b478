// Which files may join the next collection, and the space a choice needs.
#include "zelvane/server/app/catalogue/neighbor_rule.h"

#include "support/capture_logger.h"
#include "support/catalogue_writer.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// Each case builds new files and a new logger, so no allowed flag carries over between cases. The
// other file's band is derived the same way as the chosen file's: centre 118 gives [108, 128].
TEST(NeighborRuleTest, OverlapInBandAndTimeDecides) {
    // Chosen: centre 100 MHz, 18 MHz wide, 100 s to 200 s: band [90, 110] MHz, middle span [110, 190] s.
    const struct {
        double freq;
        double start;
        double duration;
        bool allowed;
    } cases[] = {
        {118, 100, 100, true},  // band [108, 128] overlaps
        {120, 100, 100, true},  // band [110, 130] touches
        {121, 100, 100, false}, // band [111, 131] misses
        {118, 0, 105, false},   // ends before 110 s
        {118, 190, 50, true},   // starts exactly at 190 s
        {82, 150, 10, true},    // below the band, touching [72, 92]
    };
    for (const auto &c : cases) {
        test::CaptureLogger log;
        ODAFileSet object;
        auto chosen = test::catalogue_file("O", 100, 18, 100, 100, 0);
        auto other = test::catalogue_file("O", c.freq, 18, c.start, c.duration, 1);
        object.insert(chosen);
        object.insert(other);
        apply_neighbor_rule(object, ODAFileSet{chosen}, *log.logger());
        EXPECT_EQ(other->allowed, c.allowed) << "centre " << c.freq << " start " << c.start;
        // The chosen file's own intervals cover it, so it stays allowed.
        EXPECT_TRUE(chosen->allowed) << "a chosen file passes with itself";
        EXPECT_TRUE(log.contains("[debug] item 0 freq_range = (90, 110) time_range = (110, 190)")) << log.text();
    }
}

// band[i] runs from 1000·i to 1000·i + 100 s. Choosing band[1] allows only band[0], band[1] and
// band[2], the recordings right before and after, not those further away in time.
TEST(NeighborRuleTest, PreviousAndNextRecordingInTheSameBandAreAllowed) {
    // One band at 1500 MHz recorded back to back, far apart in time, plus one file in another band.
    test::CaptureLogger log;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> band;
    ODAFileSet object;
    for (uint64_t i = 0; i < 5; ++i) {
        band.push_back(test::catalogue_file("O", 1500, 10, 1000.0 * static_cast<double>(i), 100, i));
        object.insert(band.back());
    }
    auto other_band = test::catalogue_file("O", 1500.5, 10, 1000, 100, 9);
    object.insert(other_band);
    apply_neighbor_rule(object, ODAFileSet{band[1]}, *log.logger());
    std::vector<bool> allowed;
    for (const auto &f : band) {
        allowed.push_back(f->allowed);
    }
    EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, false, false}))
        << "only the files right before and after, not the one further away";
    // other_band overlaps band[1] in frequency and also in time (1000–1100 s).
    EXPECT_TRUE(other_band->allowed) << "recorded at the same time in an overlapping band";

    // allowed is recomputed on each call, not accumulated. With only band[4] chosen, other_band
    // loses its earlier allowance because its centre differs and its time does not overlap
    // 4000–4100 s.
    apply_neighbor_rule(object, ODAFileSet{band[4]}, *log.logger());
    EXPECT_TRUE(band[3]->allowed);
    EXPECT_FALSE(other_band->allowed);
    EXPECT_TRUE(log.contains("next 9 has different center frequencies")) << log.text();
}

// With nothing chosen, every file whose link passes the safety check is allowed. A link ending in
// ".." is refused, both here and after its neighbour is chosen.
TEST(NeighborRuleTest, NothingChosenAllowsEverySafeFileAndUnsafeLinksNever) {
    test::CaptureLogger log;
    auto safe = test::catalogue_file("O", 100, 18, 100, 100, 0);
    auto unsafe = test::catalogue_file("O", 100, 18, 200, 100, 1);
    unsafe->download_link = "http://archive.test/..";
    ODAFileSet object{safe, unsafe};
    apply_neighbor_rule(object, {}, *log.logger());
    EXPECT_TRUE(safe->allowed);
    EXPECT_FALSE(unsafe->allowed);
    apply_neighbor_rule(object, ODAFileSet{safe}, *log.logger());
    EXPECT_FALSE(unsafe->allowed) << "its neighbour being chosen does not make an unsafe link queueable";
}

// Files are matched by record, not by figures: stranger has the same numbers as inside but index
// 7. The error is logged, yet stranger's band and time still allow inside.
TEST(NeighborRuleTest, AChosenFileOutsideTheObjectIsLoggedAndStillCounts) {
    test::CaptureLogger log;
    auto inside = test::catalogue_file("O", 100, 18, 100, 100, 0);
    auto stranger = test::catalogue_file("O", 100, 18, 100, 100, 7); // equal figures, another record
    ODAFileSet object{inside};
    apply_neighbor_rule(object, ODAFileSet{stranger}, *log.logger());
    EXPECT_TRUE(log.contains("[error] item not found in selected_object->files")) << log.text();
    EXPECT_TRUE(inside->allowed) << "its intervals still apply";
}

// 4e9 bytes is reported as 4.0 GB, so GB here means 10^9 bytes. The space needed is 5× the
// download for a full job, 7× with raw processing, and 1× when only downloading, whatever
// enable_iq says. An empty collection needs 0.
TEST(NeighborRuleTest, SizeEstimateFollowsTheJobSwitches) {
    // 4 GB, 10 s of 100 MHz: 4 GB of raw samples.
    const ODAFileSet next{test::catalogue_file("O", 1000, 100, 0, 10, 0, 4000000000)};
    const struct {
        bool download_only;
        bool enable_iq;
        double needed;
    } cases[] = {{false, false, 20.0}, {false, true, 28.0}, {true, false, 4.0}, {true, true, 4.0}};
    for (const auto &c : cases) {
        const auto e = estimate_next_collection(next, c.download_only, c.enable_iq);
        EXPECT_DOUBLE_EQ(e.download_gb, 4.0);
        EXPECT_DOUBLE_EQ(e.needed_gb, c.needed) << c.download_only << c.enable_iq;
    }
    EXPECT_EQ(estimate_next_collection({}, false, true).needed_gb, 0.0);
}

} // namespace
} // namespace zelvane
