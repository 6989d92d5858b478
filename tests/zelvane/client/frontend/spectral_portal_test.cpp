// A spectral portal over a real collection, drawn under Xvfb: it opens at the whole extent, zooms and pans through
// its bounds and knobs, recolours without new assembly, captures the mouse per pane and lays its panes out by the
// time direction.
#include "zelvane/client/frontend/spectral_portal.h"

#include "zelvane/client/frontend/portal_fixtures.h"

#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/portal_layout.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/config/config_struct.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using zelvane_plugins::PortalBounds;

// Each test gets a backend serving the published collection without IQ, already loaded, and opens
// its own portal with open().
class SpectralPortalTest : public test::PortalFixture {
protected:
    void SetUp() override {
        PortalFixture::SetUp();
        backend = serve({&made});
        load(*backend, made.basename);
        std::shared_ptr<CollectionROI> roi;
        // The load must have produced a collection; it is then taken off the backend's loaded
        // queue, while open() still fetches it by basename.
        ASSERT_TRUE(backend->peek_loaded_collection(roi));
        backend->pop_loaded_collection();
    }
    void TearDown() override {
        // The portal is dropped before the base fixture tears down, so it ends while what it
        // renders with still exists.
        portal.reset();
        PortalFixture::TearDown();
    }

    void open(const PortalBounds &bounds = {}) {
        // Both sizes are 480 x 400; default empty bounds open the whole collection, as the first
        // test checks.
        portal = std::make_shared<SpectralPortal>(backend->get_loaded_collection(made.basename), backend,
                                                  cv::Size(480, 400), cv::Size(480, 400), bounds);
    }

    void draw() {
        // One GUI frame in which the portal renders against the fixture's mouse state.
        frame([&] { portal->render(&mouse); });
    }

    // Frames until the spectrogram pane shows the current bounds from a plane made for them.
    bool show_current() {
        // At most 200 frames, each waiting up to 50 ms for another assembly: about 10 s plus
        // drawing time before giving up.
        for (int i = 0; i < 200; ++i) {
            // The completed count is read before drawing, so the wait below ends as soon as any
            // assembly finishes after this point rather than one already done.
            const uint64_t seen = portal->get_assembler().status().completed;
            draw();
            const DisplayArea &area = portal->get_display_area();
            const PortalBounds current = portal->get_current_bounds();
            // All four must hold: the area is valid, shows exactly the current bounds, no
            // assembled plane waits to be taken, and the last assembled slice covers those bounds
            // at the collection's grid, so the pane is not a stretched older plane.
            if (area.valid && area.bounds == current && !portal->get_assembler().has_new_content() &&
                portal->get_assembler().status().slice.covers(current, grid_sec(), grid_hz())) {
                return true;
            }
            portal->get_assembler().wait_for_completion(seen, 50ms);
        }
        return false;
    }

    double grid_sec() const { return made.metadata->gridSec; }
    double grid_hz() const { return made.metadata->gridHz; }
    const zelvane_plugins::PortalBounds &extent() const { return made.metadata->bounds; }

    // Pixels of the drawn pane image unlike the window's background.
    int drawn_pixels(const cv::Mat &screen, const char *item) {
        const auto rect = noted_item_rect(item);
        // An item not noted in the last frame counts as nothing drawn.
        if (!rect) {
            return 0;
        }
        const cv::Rect area(static_cast<int>(rect->x0), static_cast<int>(rect->y0),
                            static_cast<int>(rect->x1 - rect->x0), static_cast<int>(rect->y1 - rect->y0));
        // The background is sampled two pixels in from the bottom-right corner, outside both
        // panes.
        const cv::Vec3b background = screen.at<cv::Vec3b>(screen.rows - 2, screen.cols - 2);
        return test::count_pixels_unlike(screen, area, background);
    }

    const test::PublishedCollection &made = test::published_collection(false);
    std::shared_ptr<LocalBackendClient> backend;
    std::shared_ptr<SpectralPortal> portal;
};

TEST_F(SpectralPortalTest, EmptyBoundsOpenTheWholeCollectionAndBothPanesAreDrawn) {
    open();
    EXPECT_TRUE(portal->get_current_bounds().identical(extent()));
    EXPECT_EQ(fmt::format("{} - {} - disk", made.metadata->description, made.basename), portal->get_name());
    ASSERT_TRUE(show_current());
    const cv::Mat screen = capture([&] { portal->render(&mouse); });
    test::GuiHarness::save_screenshot(screen, "portal_whole_collection");
    const cv::Size spec = portal->get_spec_size();
    EXPECT_GT(drawn_pixels(screen, SPEC_IMAGE_ITEM), spec.area() / 2);
    EXPECT_GT(drawn_pixels(screen, PSD_IMAGE_ITEM), 100);
    // Time runs down: the stronger tone (8 bins above the centre of channel 1) is the brightest column.
    const DisplayArea &area = portal->get_display_area();
    cv::Mat column_max;
    // Reducing over dimension 0 keeps each column's maximum; the column with the largest maximum
    // is where the tone lies.
    cv::reduce(area.spectrum, column_max, 0, cv::REDUCE_MAX);
    cv::Point at;
    cv::minMaxLoc(column_max, nullptr, nullptr, nullptr, &at);
    const double tone_hz = 1499.5e6 + 8.5 * 15625.0;
    const int expected =
        static_cast<int>((tone_hz - extent().freq.min) / (extent().freq.max - extent().freq.min) * spec.width);
    // Within the tone's frequency bin, which spans several display columns.
    const double bin_columns = 15625.0 / (extent().freq.max - extent().freq.min) * spec.width;
    EXPECT_NEAR(expected, at.x, bin_columns);
}

TEST_F(SpectralPortalTest, ZoomingShowsTheRequestedPartAndHoldingTheTimeArrowPansToTheEnd) {
    open();
    ASSERT_TRUE(show_current());
    // Zoom to the first half of the time and the middle half of the band.
    const double duration = (extent().time.max - extent().time.min) / 2;
    const double band = extent().freq.max - extent().freq.min;
    const PortalBounds zoomed(extent().time.min, extent().time.min + duration, extent().freq.min + band / 4,
                              extent().freq.max - band / 4, extent().power.min, extent().power.max);
    portal->request_bounds(zoomed);
    ASSERT_TRUE(show_current());
    EXPECT_TRUE(portal->get_display_area().bounds.identical(zoomed));
    test::GuiHarness::save_screenshot(capture([&] { portal->render(&mouse); }), "portal_zoomed");

    // Hold the arrow that moves time forward: 2 % of the shown duration per frame, until the collection's end.
    const cv::Point2f arrow = centre_of("##inc-time");
    harness->move_mouse(arrow.x, arrow.y);
    harness->press();
    // The press time lets the edge-hit times below be told apart as new or old.
    const double pressed_at = OverlayRenderer::clock_seconds();
    double last_start = portal->get_current_bounds().time.min;
    int steps = 0;
    // The zoom leaves half the extent ahead and each step is 2 % of the shown half, so reaching
    // the end takes 50 steps; 70 frames leave room for frames that do not step.
    for (int i = 0; i < 70; ++i) {
        draw();
        const PortalBounds now = portal->get_current_bounds();
        // Times are Unix seconds: a double resolves them to a few tenths of a microsecond.
        EXPECT_NEAR(duration, now.time.max - now.time.min, 1e-6);
        // Only full steps are counted: the last move, clamped at the collection's end, is shorter
        // and left out.
        if (now.time.min != last_start && now.time.max < extent().time.max) {
            EXPECT_NEAR(0.02 * duration, now.time.min - last_start, 1e-6) << "frame " << i;
            ++steps;
        }
        last_start = now.time.min;
    }
    harness->release();
    draw();
    EXPECT_GE(steps, 45);
    EXPECT_DOUBLE_EQ(extent().time.max, portal->get_current_bounds().time.max) << "stopped at the collection's end";
    EXPECT_GE(portal->get_renderer().get_edge_hit_time(TIME_MAX_EDGE), pressed_at) << "the end was reported";
    EXPECT_LT(portal->get_renderer().get_edge_hit_time(TIME_MIN_EDGE), pressed_at);
    ASSERT_TRUE(show_current());
    test::GuiHarness::save_screenshot(capture([&] { portal->render(&mouse); }), "portal_panned");
}

TEST_F(SpectralPortalTest, TheToolsZoomToADraggedBoxAndPanWithTheMouse) {
    open();
    ASSERT_TRUE(show_current());
    const auto pane = *noted_item_rect(SPEC_IMAGE_ITEM);
    const float width = pane.x1 - pane.x0;
    const float height = pane.y1 - pane.y0;
    // A press, four intermediate moves and a release, each followed by a frame so the renderer
    // sees every mouse state of the gesture.
    const auto drag = [&](cv::Point2f from, cv::Point2f to) {
        harness->move_mouse(from.x, from.y);
        draw();
        harness->press();
        draw();
        for (int i = 1; i <= 4; ++i) {
            const cv::Point2f at = from + (to - from) * (i / 4.0f);
            harness->move_mouse(at.x, at.y);
            draw();
        }
        harness->release();
        draw();
    };

    // The zoom-in tool is active at first: a box over the middle half of the band and the upper half of the time.
    const PortalBounds whole = portal->get_current_bounds();
    // The box starts two pixels below the pane's top so the press lands inside the pane.
    drag({pane.x0 + width * 0.25f, pane.y0 + 2}, {pane.x0 + width * 0.75f, pane.y0 + height * 0.5f});
    const PortalBounds zoomed = portal->get_current_bounds();
    const double band = whole.freq.max - whole.freq.min;
    // Box edges fall on pixel positions, so frequencies are allowed 2 % of the band.
    EXPECT_NEAR(band / 2, zoomed.freq.max - zoomed.freq.min, band * 0.02);
    EXPECT_NEAR(whole.freq.min + band / 4, zoomed.freq.min, band * 0.02);
    EXPECT_LT(zoomed.time.max - zoomed.time.min, (whole.time.max - whole.time.min) * 0.6);
    ASSERT_TRUE(show_current());
    test::GuiHarness::save_screenshot(capture([&] { portal->render(&mouse); }), "portal_tool_zoomed");

    // The pan tool: dragging right by an eighth of the pane brings lower frequencies into view.
    click(centre_of("com.zelvane.pan"), [&] { portal->render(&mouse); });
    EXPECT_EQ("com.zelvane.pan", portal->get_renderer().get_active_tool());
    const cv::Point2f middle(pane.x0 + width / 2, pane.y0 + height / 2);
    // Dragging by an eighth of the pane width should move the shown band by an eighth of its
    // width, keeping its width.
    drag(middle, middle + cv::Point2f(width / 8, 0));
    const PortalBounds panned = portal->get_current_bounds();
    const double zoomed_band = zoomed.freq.max - zoomed.freq.min;
    EXPECT_NEAR(zoomed_band, panned.freq.max - panned.freq.min, zoomed_band * 1e-6);
    EXPECT_NEAR(zoomed.freq.min - zoomed_band / 8, panned.freq.min, zoomed_band * 0.02);
    // Once released, no pane holds the mouse.
    EXPECT_EQ(0u, mouse.get_owner());
    ASSERT_TRUE(show_current());
    test::GuiHarness::save_screenshot(capture([&] { portal->render(&mouse); }), "portal_tool_panned");
}

TEST_F(SpectralPortalTest, APowerChangeRecoloursWithoutANewAssembly) {
    open();
    ASSERT_TRUE(show_current());
    const cv::Mat before = capture([&] { portal->render(&mouse); });
    const uint64_t assemblies = portal->get_assembler().status().completed;
    PortalBounds brighter = portal->get_current_bounds();
    // Power max at a quarter of the range makes most pixels brighter, so the colours change
    // widely.
    brighter.power.max = brighter.power.min + (brighter.power.max - brighter.power.min) / 4;
    portal->request_bounds(brighter);
    draw();
    const cv::Mat after = capture([&] { portal->render(&mouse); });
    EXPECT_EQ(brighter.power.max, portal->get_display_area().bounds.power.max);
    // An unchanged completed count shows the recolour reused the assembled plane.
    EXPECT_EQ(assemblies, portal->get_assembler().status().completed);
    cv::Mat difference;
    cv::absdiff(before, after, difference);
    // reshape(1) turns the three-channel difference into one channel so countNonZero counts
    // channel values.
    EXPECT_GT(cv::countNonZero(difference.reshape(1)), 1000) << "the view was recoloured";
}

TEST_F(SpectralPortalTest, BoundsWiderThanTheCollectionShowItsWholeBand) {
    open();
    const double band = extent().freq.max - extent().freq.min;
    const PortalBounds wide(extent().time.min, extent().time.max, extent().freq.min - band, extent().freq.max + band,
                            extent().power.min, extent().power.max);
    // Frequency is clamped to the collection's band at once, with no frame drawn.
    portal->request_bounds(wide);
    const PortalBounds current = portal->get_current_bounds();
    EXPECT_EQ(extent().freq.min, current.freq.min);
    EXPECT_EQ(extent().freq.max, current.freq.max);
}

TEST_F(SpectralPortalTest, APressInTheSpectrogramCapturesTheMouseUntilItIsReleased) {
    open();
    ASSERT_TRUE(show_current());
    const cv::Point2f spec = centre_of(SPEC_IMAGE_ITEM);
    const cv::Point2f psd = centre_of(PSD_IMAGE_ITEM);
    harness->move_mouse(spec.x, spec.y);
    draw();
    harness->press();
    draw();
    // Pressing inside the spectrogram pane gives it the mouse.
    EXPECT_EQ(portal->get_spec_id(), mouse.get_owner());
    EXPECT_TRUE(mouse.is_down());
    harness->move_mouse(psd.x, psd.y);
    draw();
    EXPECT_EQ(portal->get_spec_id(), mouse.get_owner()) << "the profile pane gets no mouse during the gesture";
    // The GUI places the mouse on whole pixels.
    EXPECT_EQ(cv::Point2f(std::floor(psd.x), std::floor(psd.y)), mouse.get_drag_pos());
    harness->release();
    draw();
    EXPECT_EQ(0u, mouse.get_owner());
    EXPECT_FALSE(mouse.is_down());
    // The frame after the release clears both the down and the released state.
    EXPECT_FALSE(mouse.is_released());
    // The mouse still rests over the profile pane, so this press goes to that pane.
    harness->press();
    draw();
    EXPECT_EQ(portal->get_psd_id(), mouse.get_owner());
    harness->release();
    draw();
}

TEST_F(SpectralPortalTest, ReversingTheTimeAxisRedrawsTheViewUpsideDown) {
    open();
    ASSERT_TRUE(show_current());
    const cv::Mat before = portal->get_display_area().spectrum.clone();
    // Direction 2 puts time.max at the top, the reverse of the default.
    Config::update([](ConfigStruct &c) { c.client_portal_time_direction = 2; });
    portal->reload_config();
    draw();
    cv::Mat flipped;
    cv::flip(before, flipped, 0);
    // The same rows in the other order, up to a row where the nearest content pixel falls differently.
    const cv::Mat &after = portal->get_display_area().spectrum;
    double to_flipped = 0.0;
    double to_before = 0.0;
    // Each row is compared with the flipped rows next to it, keeping the closest, to allow
    // resampling to shift content by one row; the sum must be under a quarter of the distance to
    // the unflipped view.
    for (int r = 0; r < after.rows; ++r) {
        double best = std::numeric_limits<double>::max();
        for (int near = std::max(r - 1, 0); near <= std::min(r + 1, after.rows - 1); ++near) {
            best = std::min(best, cv::norm(flipped.row(near), after.row(r), cv::NORM_L1));
        }
        to_flipped += best;
        to_before += cv::norm(before.row(r), after.row(r), cv::NORM_L1);
    }
    EXPECT_LT(to_flipped, to_before / 4) << "time.max is now at the top";
}

TEST_F(SpectralPortalTest, TimeAcrossPutsTheProfileBesideTheSpectrogram) {
    open();
    ASSERT_TRUE(show_current());
    const auto above = *noted_item_rect(SPEC_IMAGE_ITEM);
    const auto below = *noted_item_rect(PSD_IMAGE_ITEM);
    // The profile's top is at or below the spectrogram's bottom, with touching edges allowed.
    EXPECT_GT(below.y0, above.y1 - 1) << "time down: the profile is below the spectrogram";
    EXPECT_EQ(portal->get_spec_size().width, portal->get_psd_size().width);

    // Direction 1 lays the panes side by side, sharing their top and height.
    Config::update([](ConfigStruct &c) { c.client_portal_time_direction = 1; });
    portal->reload_config();
    ASSERT_TRUE(show_current());
    const cv::Mat screen = capture([&] { portal->render(&mouse); });
    test::GuiHarness::save_screenshot(screen, "portal_time_across");
    const auto left = *noted_item_rect(SPEC_IMAGE_ITEM);
    const auto right = *noted_item_rect(PSD_IMAGE_ITEM);
    EXPECT_FLOAT_EQ(left.y0, right.y0);
    EXPECT_GT(right.x0, left.x1 - 1);
    EXPECT_EQ(portal->get_spec_size().height, portal->get_psd_size().height);
}

TEST_F(SpectralPortalTest, ACollectionWithIQGetsAnIQAssemblerAndBothWorkersEndWithThePortal) {
    const test::PublishedCollection &with_iq = test::published_collection(true);
    auto iq_backend = serve({&with_iq}, "iq");
    load(*iq_backend, with_iq.basename);
    auto iq_portal = std::make_shared<SpectralPortal>(iq_backend->get_loaded_collection(with_iq.basename), iq_backend,
                                                      cv::Size(480, 400), cv::Size(480, 400), PortalBounds());
    EXPECT_TRUE(iq_portal->has_iq_assembler());
    frame([&] { iq_portal->render(&mouse); });
    // Resetting the last owner must end both the spectrogram and IQ workers within 2 s.
    const auto start = std::chrono::steady_clock::now();
    iq_portal.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    open();
    // A collection without IQ gets no IQ assembler.
    EXPECT_FALSE(portal->has_iq_assembler());
}

} // namespace
} // namespace zelvane
