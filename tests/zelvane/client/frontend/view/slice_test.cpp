// Tile slices: the seconds and Hz they span, whether they cover a view, their texts.
#include "zelvane/client/frontend/view/slice.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// Times use ti * 1.5 * 2^2: 3 * 6 = 18 to (3 + 1) * 6 = 24. Frequencies use 2^1: -2 * 2000 = -4000
// to (5 + 1) * 2000 = 12000. End indices are inclusive.
TEST(SliceTest, SpansFollowTheZoomShifts) {
    const Slice slice({3, 3}, {-2, 5}, 2, 1);
    EXPECT_DOUBLE_EQ(18.0, slice.time_start_sec(1.5));
    EXPECT_DOUBLE_EQ(24.0, slice.time_end_sec(1.5));
    EXPECT_DOUBLE_EQ(-4000.0, slice.freq_start_hz(1000.0));
    EXPECT_DOUBLE_EQ(12000.0, slice.freq_end_hz(1000.0));
}

TEST(SliceTest, CoversIsClosedAndChecksEveryEdge) {
    const Slice slice({3, 3}, {0, 1}, 2, 0); // [18, 24) s, [0, 2000) Hz
    struct Case {
        double t0, t1, f0, f1;
        bool covered;
    };
    // Bounds equal to the slice's ends are covered. Going 0.1 s or 0.5 Hz past an end, or below 0
    // Hz, is not.
    const Case cases[] = {
        {18.0, 24.0, 0.0, 2000.0, true}, {17.9, 20.0, 0.0, 10.0, false},    {18.0, 24.1, 0.0, 10.0, false},
        {20.0, 21.0, -1.0, 10.0, false}, {20.0, 21.0, 10.0, 2000.5, false}, {19.0, 23.0, 500.0, 600.0, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.covered, slice.covers(PortalBounds(c.t0, c.t1, c.f0, c.f1, 0, 0), 1.5, 1000.0))
            << c.t0 << "-" << c.t1 << " s, " << c.f0 << "-" << c.f1 << " Hz";
    }
}

TEST(SliceTest, TextsNameIndicesAndZooms) {
    // The first zoom (3) is the time zoom and the second (1) the frequency zoom; the IQ text shows
    // them as fes and channel.
    const Slice slice({10, 12}, {4, 7}, 3, 1);
    EXPECT_EQ("Freq: 4-7 @ 1. Time: 10-12 @ 3", slice.to_string());
    EXPECT_EQ("Freq: 4-7 @ fes 3 channel 1. Time: 10-12", slice.to_iq_string());
}

} // namespace
} // namespace zelvane
