// A newcomer's first session under Xvfb, from the set-up of scripts/demo-explorer: the demo program makes a
// collection with the Engine's stages into a local data directory and writes the configuration; the Explorer then
// starts on that share directory. Each step is a screenshot in screenshots/ ("explorer_newcomer_*").
#include "zelvane/client/app/client.h"

#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/spectral_portal.h"
#include "zelvane/common/config.h"
#include "zelvane/common/eula.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/loggers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zelvane {
namespace {

class NewcomerPath : public ::testing::Test {
protected:
    static bool ensure_loggers() {
        const auto names = logger_names();
        if (std::find(names.begin(), names.end(), "Client") == names.end()) {
            add_explorer_logger_names();
        }
        test::ensure_engine_loggers();
        return true;
    }

    void SetUp() override {
        test::shared_xvfb();
        clear_item_rects();
        // The demo's own set-up program, as scripts/demo-explorer runs it.
        const test::ProgramRun made =
            test::run_program(ZELVANE_DEMO_COLLECTION_PROGRAM, {(dir / "share").string(), (dir / "data").string()});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        Config::create_instance();
        client = std::make_unique<Client>();
        harness = std::make_unique<test::GuiHarness>(client->window(), &client->shell());
    }
    void TearDown() override {
        harness.reset();
        client.reset();
        release_public_backend();
        Config::release_instance();
    }

    void frame() { harness->shell_frame(client->hooks()); }
    bool frames_until(const std::function<bool()> &done, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            frame();
        }
        return true;
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            frame();
        }
    }
    void click_at(float x, float y) {
        harness->move_mouse(x, y);
        frame();
        harness->press();
        frame();
        harness->release();
        frame();
    }
    void click(const std::string &name) {
        const auto rect = noted_item_rect(name);
        ASSERT_TRUE(rect.has_value()) << name << " was not drawn";
        click_at(std::min(rect->center_x(), rect->x0 + 40.0f), rect->center_y());
    }
    cv::Mat shot(const std::string &name) {
        cv::Mat image = harness->capture_shell(client->hooks());
        test::GuiHarness::save_screenshot(image, "explorer_newcomer_" + name);
        return image;
    }

    bool loggers_ready = ensure_loggers();
    test::TempDir dir;
    test::ScopedEnv share_env{"ZELVANE_SHARE", (dir / "share").string()};
    test::ScopedEnv audio_env{"SDL_AUDIODRIVER", "dummy"};
    test::LogCapture log{{"Client", "Local", "Portal"}};
    std::unique_ptr<Client> client;
    std::unique_ptr<test::GuiHarness> harness;
};

TEST_F(NewcomerPath, AgreementCollectionsPortal) {
    // 1. The agreement stands in for everything until it is accepted.
    frames(2);
    const cv::Mat agreement = shot("1_agreement");
    ASSERT_TRUE(noted_item_rect("Accept").has_value());
    click("Accept");
    EXPECT_TRUE(Eula(Config::config_struct()->share_path).explorer_accepted());

    // 2. The demo's local backend lists the collection the Engine made.
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    const auto backends = client->backends_snapshot();
    ASSERT_EQ(backends.size(), 1u);
    const auto backend = backends.begin()->second;
    EXPECT_EQ(backend->get_name(), "demo");
    const auto collections = backend->get_collections();
    ASSERT_EQ(collections.size(), 1u);
    const std::string id = collections.begin()->first;
    EXPECT_EQ(collections.begin()->second->metadata->description, "DEMO-SYNTH");
    ASSERT_TRUE(frames_until([&] { return noted_item_rect(id).has_value(); }));
    shot("2_collections");

    // 3. A click opens the collection in a portal, which shows the demo's tones.
    click(id);
    ASSERT_TRUE(frames_until([&] { return client->portals().has_portal(id); }));
    auto portal = client->portals().find(id);
    ASSERT_TRUE(frames_until([&] { return portal->get_assembler().status().completed > 0; }));
    frames(5);
    const cv::Mat opened = shot("3_portal");
    EXPECT_EQ(portal->get_assembler().status().tiles_failed, 0);
    EXPECT_GT(portal->get_assembler().status().tiles_placed, 0);
}

} // namespace
} // namespace zelvane
