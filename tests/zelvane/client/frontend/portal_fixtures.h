// Shared helpers of the portal tests: a real collection served by a local backend, the configuration in a share
// directory of the test's own, and GUI frames under Xvfb in one full-window host window.
#pragma once

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/frontend/view/view_fixtures.h"

#include "support/gui_harness.h"
#include "support/published_collection.h"
#include "support/share_dir_fixture.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane_plugins/mouse_state.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvane::test {

class PortalFixture : public ShareDirFixture {
protected:
    void SetUp() override {
        ensure_backend_loggers();
        ensure_view_loggers();
        Config::create_instance();
        Config::write_instance(); // also writes the fonts the window loads
        harness = std::make_unique<GuiHarness>("client", program_font_settings(share));
        clear_item_rects();
    }
    void TearDown() override {
        harness.reset();
        Config::release_instance();
    }

    // A local backend over copies of the given collections in the test's data directory, with digest checks
    // against the collections' own central hashes; the collections are listed but not loaded.
    std::shared_ptr<LocalBackendClient> serve(const std::vector<const PublishedCollection *> &collections,
                                              const std::string &name = "disk") {
        for (const PublishedCollection *collection : collections) {
            hashes.stub->set(collection->basename, collection->zlc_hash);
            publish_copy(*collection, dir / "data");
        }
        auto backend = make_local_backend(dir / "data", true, name);
        backend->query_zlcs();
        EXPECT_EQ(DONE, wait_for_query(*backend));
        return backend;
    }

    // Loads the collection; its request stays queued for whoever opens the portal.
    static void load(BaseBackendClient &backend, const std::string &collect_id,
                     const zelvane_plugins::PortalBounds &bounds = {}) {
        ASSERT_TRUE(backend.load_collection(std::make_shared<CollectionROI>(collect_id, bounds)));
        wait_for_load(backend);
        backend.join_load_worker();
    }

    // One frame with `body` inside a window over the whole display, as the Explorer's main window holds portals.
    void frame(const std::function<void()> &body) {
        harness->frame([&] { host(body); });
    }
    cv::Mat capture(const std::function<void()> &body) {
        return harness->capture([&] { host(body); });
    }

    // Three frames: the mouse moves to `at`, goes down, comes up.
    void click(cv::Point2f at, const std::function<void()> &body) {
        harness->click(at.x, at.y, [&] { host(body); });
    }

    // A control's centre as the last frame drew it.
    static cv::Point2f centre_of(const std::string &item) {
        const std::optional<ItemRect> rect = noted_item_rect(item);
        EXPECT_TRUE(rect.has_value()) << item << " was not drawn";
        return rect ? cv::Point2f(rect->center_x(), rect->center_y()) : cv::Point2f(-1, -1);
    }

    std::unique_ptr<GuiHarness> harness;
    ScopedCentralHashes hashes;
    MouseState mouse;

private:
    static void host(const std::function<void()> &body) {
        const ImGuiViewport *viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::Begin("host", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
        body();
        ImGui::End();
    }
};

} // namespace zelvane::test
