// A newcomer's first session under Xvfb, from the set-up of scripts/demo-explorer: the demo program makes a
// collection with the Engine's stages into a local data directory and writes the configuration; the Explorer then
// starts on that share directory. Each step is a screenshot in screenshots/ ("explorer_newcomer_*").
#include "zelvane/client/app/client.h"

#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/noted_click.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/spectral_portal.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/eula.h"
#include "zelvane/common/gui/item_rects.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvane_plugins::PortalBounds;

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
    void click(const std::string &name) {
        test::click_noted(
            *harness, name, [this] { frame(); }, 0);
    }
    // A press at `from`, four moves to `to` and a release, one frame each.
    void drag(cv::Point2f from, cv::Point2f to) {
        harness->move_mouse(from.x, from.y);
        frame();
        harness->press();
        frame();
        for (int i = 1; i <= 4; ++i) {
            const cv::Point2f at = from + (to - from) * (static_cast<float>(i) / 4.0f);
            harness->move_mouse(at.x, at.y);
            frame();
        }
        harness->release();
        frame();
    }
    // Frames until the portal's assembler has finished an assembly after the `seen` ones, then a few to show it.
    bool show_assembled(SpectralPortal &portal, uint64_t seen) {
        const bool done = frames_until([&] { return portal.get_assembler().status().completed > seen; });
        frames(4);
        return done;
    }
    // Bytes of the raw sound file that are not silence.
    static std::size_t audible_bytes(const fs::path &file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.size() - static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    }
    cv::Mat shot(const std::string &name) {
        cv::Mat image = harness->capture_shell(client->hooks());
        test::GuiHarness::save_screenshot(image, "explorer_newcomer_" + name);
        return image;
    }

    bool loggers_ready = ensure_loggers();
    test::TempDir dir;
    test::ScopedEnv share_env{"ZELVANE_SHARE", (dir / "share").string()};
    // Sound goes to files, written at the pace of real playback: the test-tone device's silence to one, what the
    // audio panel plays to another.
    fs::path played = dir / "played.raw";
    test::ScopedEnv audio_env{"SDL_AUDIODRIVER", "disk"};
    test::ScopedEnv tone_file{"SDL_DISKAUDIOFILE", (dir / "test_tone.raw").string()};
    test::LogCapture log{{"Client", "Local", "Portal"}};
    std::unique_ptr<Client> client;
    std::unique_ptr<test::GuiHarness> harness;
};

TEST_F(NewcomerPath, AgreementCollectionsPortalZoomPanTagAudioAccept) {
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

    // 3. A click opens the collection in a portal, which shows the demo's tones. The portal's playback device opens
    // now, so it writes into a file of its own.
    test::ScopedEnv played_file("SDL_DISKAUDIOFILE", played.string());
    click(id);
    ASSERT_TRUE(frames_until([&] { return client->portals().has_portal(id); }));
    auto portal = client->portals().find(id);
    ASSERT_TRUE(show_assembled(*portal, 0));
    shot("3_portal");
    EXPECT_EQ(portal->get_assembler().status().tiles_failed, 0);
    EXPECT_GT(portal->get_assembler().status().tiles_placed, 0);

    // 4. The zoom-in tool is active at first: a box over the middle of the band and the upper half of the time.
    const auto pane = *noted_item_rect(SPEC_IMAGE_ITEM);
    const float width = pane.x1 - pane.x0;
    const float height = pane.y1 - pane.y0;
    const PortalBounds whole = portal->get_current_bounds();
    uint64_t seen = portal->get_assembler().status().completed;
    drag({pane.x0 + width * 0.3f, pane.y0 + 4}, {pane.x0 + width * 0.7f, pane.y0 + height * 0.5f});
    const PortalBounds zoomed = portal->get_current_bounds();
    const double band = whole.freq.max - whole.freq.min;
    EXPECT_LT(zoomed.freq.max - zoomed.freq.min, band * 0.5);
    EXPECT_LT(zoomed.time.max - zoomed.time.min, (whole.time.max - whole.time.min) * 0.6);
    ASSERT_TRUE(show_assembled(*portal, seen));
    shot("4_zoomed");

    // 5. The pan tool: a drag to the right brings lower frequencies into view.
    click("com.zelvane.pan");
    ASSERT_EQ(portal->get_renderer().get_active_tool(), "com.zelvane.pan");
    seen = portal->get_assembler().status().completed;
    const cv::Point2f middle(pane.x0 + width / 2, pane.y0 + height / 2);
    drag(middle, middle + cv::Point2f(width / 8, 0));
    const PortalBounds panned = portal->get_current_bounds();
    EXPECT_LT(panned.freq.min, zoomed.freq.min);
    ASSERT_TRUE(show_assembled(*portal, seen));
    shot("5_panned");

    // 6. The tag tool: a box drawn over the steady tone becomes a candidate in the "Candidate Tags" window.
    click("com.zelvane.manual_tag");
    ASSERT_EQ(portal->get_renderer().get_active_tool(), "com.zelvane.manual_tag");
    drag({pane.x0 + width * 0.35f, pane.y0 + height * 0.2f}, {pane.x0 + width * 0.65f, pane.y0 + height * 0.6f});
    frames(3);
    shot("6_candidate_tag");
    ASSERT_TRUE(noted_item_rect("Accept Selected Tags").has_value()) << "no candidate tag window";
    shot("6_candidate_tag");

    // 7. The candidate's raw IQ played as sound: "Start" in the window's raw data processing (natural audio), then
    // "Play" in the audio panel, into SDL's disk driver. The windows open large enough to show it.
    frame();
    frames(2);
    click("Start##demodulation");
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("Play##audio_sink").has_value(); }, 30s)) << "no audio panel";
    frame();
    frames(3);
    shot("7_audio_panel");
    click("Play##audio_sink");
    ASSERT_TRUE(frames_until([&] { return fs::exists(played) && audible_bytes(played) > 0; }, 20s));
    frames(3);
    shot("8_playing");
    click("Stop##audio_sink");
    EXPECT_GT(audible_bytes(played), 1000);
    click("Close##demodulation");
    frames(2);

    // 8. Accepting stores the tag in the demo's data directory (no cloud here, so it is not uploaded) and the tags
    // table shows it.
    click("Accept Selected Tags");
    ASSERT_TRUE(frames_until([&] { return !backend->get_all_tags()[id].empty(); }, 30s));
    const auto tags = backend->get_all_tags()[id];
    ASSERT_EQ(tags.size(), 1u);
    const std::string tag_uuid = tags.begin()->first;
    EXPECT_TRUE(fs::exists(dir / "data" / "public" / id / (tag_uuid + ".zlt")));
    // Without the cloud the upload cannot happen, so the candidate stays in the window for another try, while the
    // tag is kept in the data directory.
    EXPECT_FALSE(portal->get_renderer().get_candidate_tag_queue().empty());
    frames(5);
    shot("9_tag_accepted");
    EXPECT_TRUE(noted_item_rect("tag " + tag_uuid).has_value());
}
} // namespace
} // namespace zelvane
