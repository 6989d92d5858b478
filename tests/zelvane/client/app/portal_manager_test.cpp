// Portal tabs under Xvfb: loaded collections become portals (several in one call), a failed load holds later ones
// back behind its error until "OK", and a closed tab ends its portal, joins its workers and forgets the collection.
#include "zelvane/client/app/portal_manager.h"

#include "zelvane/client/frontend/portal_fixtures.h"

#include "zelvane/client/frontend/spectral_portal.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/zel_collection.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using zelvane_plugins::PortalBounds;

// Every test gets a fresh manager over one backend serving two published collections: one without
// IQ data and one with it.
class PortalManagerTest : public test::PortalFixture {
protected:
    void SetUp() override {
        PortalFixture::SetUp();
        manager = std::make_unique<PortalManager>(get_logger("Client"));
        backend = serve({&plain, &with_iq});
    }
    void TearDown() override {
        // The manager is destroyed before PortalFixture::TearDown runs, so its portals end while
        // everything the fixture set up is still in place.
        manager.reset();
        PortalFixture::TearDown();
    }

    // One frame of the main window's portal column, after the backend's loaded requests were taken up.
    void main_frame() {
        // create_portal comes before show_portals, so a collection that finished loading before
        // this frame already has its tab in the same frame.
        frame([&] {
            manager->create_portal(backend);
            manager->show_portals(mouse);
        });
    }

    const test::PublishedCollection &plain = test::published_collection(false);
    // The flag picks the collection with IQ data, which is why only with_iq's portal is expected
    // to have an IQ assembler.
    const test::PublishedCollection &with_iq = test::published_collection(true);
    std::shared_ptr<LocalBackendClient> backend;
    std::unique_ptr<PortalManager> manager;
};

TEST_F(PortalManagerTest, TwoCollectionsLoadedBeforeOneFrameBothBecomePortals) {
    load(*backend, plain.basename);
    load(*backend, with_iq.basename);
    main_frame();
    // min and max put the basenames in sorted order, so the expectation holds whichever basename
    // is smaller.
    EXPECT_EQ((std::vector<std::string>{std::min(plain.basename, with_iq.basename),
                                        std::max(plain.basename, with_iq.basename)}),
              manager->collect_ids());
    std::shared_ptr<CollectionROI> left;
    // A false peek shows the backend's loaded queue is empty: one create_portal call took up both
    // requests.
    EXPECT_FALSE(backend->peek_loaded_collection(left)) << "both requests were taken";
    EXPECT_TRUE(manager->find(with_iq.basename)->has_iq_assembler());
    // Further frames let both tabs draw before the screenshot is taken.
    for (int i = 0; i < 5; ++i) {
        main_frame();
    }
    test::GuiHarness::save_screenshot(capture([&] { manager->show_portals(mouse); }), "portal_tabs_two");
}

TEST_F(PortalManagerTest, ARetargetedPortalsTabComesToTheFront) {
    load(*backend, plain.basename);
    main_frame();
    load(*backend, with_iq.basename);
    for (int i = 0; i < 3; ++i) {
        main_frame();
    }
    // The newer tab is in front; a table asks for the older one's view.
    ASSERT_EQ(manager->front_tab(), with_iq.basename);
    // This returns true only for a collection that has an open portal; the same call for a
    // collection without one returns false further down.
    EXPECT_TRUE(manager->request_bounds(plain.basename, plain.metadata->bounds));
    for (int i = 0; i < 2; ++i) {
        main_frame();
    }
    // Two frames after the request, the retargeted tab is in front.
    EXPECT_EQ(manager->front_tab(), plain.basename);
    // Only once: the user may pick the other tab again.
    main_frame();
    EXPECT_EQ(manager->front_tab(), plain.basename);
}

TEST_F(PortalManagerTest, AFailedLoadHoldsLaterCollectionsBackUntilItsErrorIsAcknowledged) {
    // A damaged index: its digest no longer matches the one the description records.
    std::ofstream(get_zlm_path((dir / "data" / "public").string(), with_iq.basename, false), std::ios::app) << 'x';
    load(*backend, with_iq.basename);
    load(*backend, plain.basename);
    main_frame();
    main_frame();
    // No portal exists after two frames: the plain collection, loaded second, waits behind the
    // failed one.
    EXPECT_EQ(0u, manager->size());
    std::shared_ptr<CollectionROI> front;
    // The failed request is still at the front of the queue and carries a non-empty error text.
    ASSERT_TRUE(backend->peek_loaded_collection(front));
    EXPECT_EQ(with_iq.basename, front->collect_id);
    EXPECT_NE("", front->error_text());
    const cv::Mat screen = capture([&] {
        manager->create_portal(backend);
        manager->show_portals(mouse);
    });
    test::GuiHarness::save_screenshot(screen, "portal_load_error");
    // centre_of finds the error dialog's OK button in the frame just captured.
    const cv::Point2f ok = centre_of("OK");
    click(ok, [&] {
        manager->create_portal(backend);
        manager->show_portals(mouse);
    });
    // Once the error is acknowledged, one more frame turns the waiting plain collection into a
    // portal.
    main_frame();
    EXPECT_EQ(std::vector<std::string>{plain.basename}, manager->collect_ids());
}

TEST_F(PortalManagerTest, ClosingATabEndsItsPortalAndForgetsTheCollection) {
    load(*backend, plain.basename, PortalBounds());
    main_frame();
    ASSERT_EQ(1u, manager->size());
    // A weak_ptr holds no ownership, so its expiry later shows the manager really destroyed the
    // portal.
    std::weak_ptr<SpectralPortal> portal = manager->find(plain.basename);
    for (int i = 0; i < 10; ++i) {
        main_frame();
    }
    test::GuiHarness::save_screenshot(capture([&] { manager->show_portals(mouse); }), "portal_tab_open");

    // The tab's close button sits at the right end of the selected tab.
    const auto tab = noted_item_rect(portal.lock()->get_name());
    ASSERT_TRUE(tab.has_value());
    const ImGuiStyle &style = ImGui::GetStyle();
    const float font = ImGui::GetFontSize();
    // The click lands half a font size in from the tab's right edge, less twice the horizontal
    // padding. With padding 4 and font 13, x = x1 - 8 - 6.5 = x1 - 14.5.
    const float x = tab->x1 - style.FramePadding.x * 2 - font * 0.5f;
    const float y = tab->y0 + style.FramePadding.y + font * 0.5f;
    const auto start = std::chrono::steady_clock::now();
    click({x, y}, [&] { manager->show_portals(mouse); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "closing waits only for the workers to end";
    EXPECT_EQ(0u, manager->size());
    EXPECT_TRUE(portal.expired()) << "the portal and its workers are gone";
    // Once the backend has forgotten the collection, get_loaded_collection throws
    // std::out_of_range.
    EXPECT_THROW(backend->get_loaded_collection(plain.basename), std::out_of_range);
    test::GuiHarness::save_screenshot(capture([&] { manager->show_portals(mouse); }), "portal_tab_closed");
}

TEST_F(PortalManagerTest, TheTablesRetargetAnOpenPortalAndTheSettingsFindAndCloseItByBackend) {
    const auto &e = plain.metadata->bounds;
    // The portal opens on the first half of the time range, with the full frequency and power
    // ranges.
    const PortalBounds part(e.time.min, (e.time.min + e.time.max) / 2, e.freq.min, e.freq.max, e.power.min,
                            e.power.max);
    load(*backend, plain.basename, part);
    main_frame();
    EXPECT_TRUE(manager->find(plain.basename)->get_current_bounds().identical(part));
    // The new bounds apply at once, without a frame between; the next line checks this.
    EXPECT_TRUE(manager->request_bounds(plain.basename, e));
    EXPECT_TRUE(manager->find(plain.basename)->get_current_bounds().identical(e));
    EXPECT_FALSE(manager->request_bounds(with_iq.basename, e));
    // The served backend answers to "disk"; any other name finds no portals.
    EXPECT_EQ(std::vector<std::string>{plain.basename}, manager->portals_using_backend("disk"));
    EXPECT_TRUE(manager->portals_using_backend("elsewhere").empty());
    EXPECT_TRUE(manager->close_portal(plain.basename));
    EXPECT_FALSE(manager->has_portal(plain.basename));
    // A second close of the same collection returns false, because it no longer has a portal.
    EXPECT_FALSE(manager->close_portal(plain.basename));
    EXPECT_THROW(backend->get_loaded_collection(plain.basename), std::out_of_range);
}

} // namespace
} // namespace zelvane
