// Pane sizes by time direction, the bounds the knobs and arrows ask for, and the edges a clamped request reports.
#include "zelvane/client/frontend/view/portal_layout.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

TEST(PortalLayoutTest, PanesShareTheRegionByTimeDirection) {
    struct Case {
        int time_direction;
        cv::Size2f avail;
        cv::Size spec;
        cv::Size psd;
    };
    const Case cases[] = {
        // Time down: full width, the spectrogram half the height minus the spacing (4), the profile the rest
        // below the spacing.
        {0, {800.5f, 501.0f}, {800, 246}, {800, 251}},
        {6, {800.5f, 501.0f}, {800, 246}, {800, 251}},
        // Time across: full height, the spectrogram half the width minus the spacing (8), the profile the rest.
        {1, {801.0f, 500.7f}, {392, 500}, {401, 500}},
        {7, {801.0f, 500.7f}, {392, 500}, {401, 500}},
        // A region smaller than the spacing gives an empty spectrogram pane, never a negative one.
        {0, {100.0f, 6.0f}, {100, 0}, {100, 2}},
    };
    for (const Case &c : cases) {
        const PaneSizes sizes = pane_sizes(c.avail, {8.0f, 4.0f}, c.time_direction);
        EXPECT_EQ(c.spec, sizes.spec) << "direction " << c.time_direction;
        EXPECT_EQ(c.psd, sizes.psd) << "direction " << c.time_direction;
    }
}

TEST(PortalLayoutTest, UnchangedKnobsGiveTheShownBoundsBack) {
    const PortalBounds shown(100.0, 160.0, 1.4e9, 1.402e9, -10.0, 30.0);
    const PortalBounds again = knob_bounds(knob_state(shown));
    EXPECT_NEAR(shown.time.min, again.time.min, 1e-9);
    EXPECT_NEAR(shown.time.max, again.time.max, 1e-9);
    EXPECT_NEAR(shown.freq.min, again.freq.min, 1e-3);
    EXPECT_NEAR(shown.freq.max, again.freq.max, 1e-3);
    EXPECT_EQ(shown.power.min, again.power.min);
    EXPECT_EQ(shown.power.max, again.power.max);
}

TEST(PortalLayoutTest, KnobsSetSpansAroundTheirCentresAndArrowsShiftWholeAxes) {
    KnobState knobs = knob_state(PortalBounds(100.0, 160.0, 1.4e9, 1.402e9, -10.0, 30.0));
    knobs.bandwidth_mhz = 1.0;                     // a narrower band around 1401 MHz
    knobs.duration_sec = 20.0;                     // a shorter time around 130 s
    knobs.time_offset_sec = 0.02 * 20.0;           // "##inc-time" held
    knobs.freq_offset_mhz = -0.02 * 1.0;           // "##inc-freq" held
    knobs.power_offset_db = 0.02 * (30.0 - -10.0); // "##dec-power" held
    const PortalBounds b = knob_bounds(knobs);
    EXPECT_NEAR(120.4, b.time.min, 1e-9);
    EXPECT_NEAR(140.4, b.time.max, 1e-9);
    EXPECT_NEAR(1400.48e6, b.freq.min, 1e-3);
    EXPECT_NEAR(1401.48e6, b.freq.max, 1e-3);
    EXPECT_NEAR(-9.2, b.power.min, 1e-12);
    EXPECT_NEAR(30.8, b.power.max, 1e-12);
}

TEST(PortalLayoutTest, EveryMovedEdgeIsReportedInItsOrder) {
    const PortalBounds requested(-5.0, 310.0, 10.0, 90.0, -80.0, 60.0);
    const PortalBounds adjusted(0.0, 300.0, 10.0, 80.0, -70.0, 60.0);
    EXPECT_EQ((std::vector<int>{TIME_MIN_EDGE, TIME_MAX_EDGE, FREQ_MAX_EDGE, POWER_MIN_EDGE}),
              clamped_edges(requested, adjusted));
    EXPECT_EQ((std::vector<int>{FREQ_MIN_EDGE, POWER_MAX_EDGE}),
              clamped_edges(PortalBounds(0, 1, 0, 1, 0, 9), PortalBounds(0, 1, 0.5, 1, 0, 5)));
    EXPECT_TRUE(clamped_edges(requested, requested).empty());
}

} // namespace
} // namespace zelvane
