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
#include "support/webm_file.h"
#include "support/xvfb_display.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/iq_proc_handler.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_export.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_picture.h"
#include "zelvane/client/frontend/overlay_renderer.h"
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
    // Sound goes to a file, written at the pace of real playback: the program's one playback device (test tones and
    // every view's audio panel) opens with the window and writes there.
    fs::path played = dir / "played.raw";
    test::ScopedEnv audio_env{"SDL_AUDIODRIVER", "disk"};
    test::ScopedEnv played_file{"SDL_DISKAUDIOFILE", played.string()};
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

    // 3. A click opens the collection in a portal, which shows the demo's tones.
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
// A newcomer whose machine has no usable sound card: SDL's dummy driver (one open device only, which the whole
// program shares) or a driver that fails every open. The audio panel says why it is silent (or plays), the SigMF
// recording is written, and the WebM export holds the picture at its size with the sound, or says why it is not
// saved.
struct SoundCard {
    const char *name;
    const char *driver;
    const char *failure; // why no device opens; nullptr when it plays
};

class NewcomerWithoutSoundCard : public NewcomerPath, public ::testing::WithParamInterface<SoundCard> {
protected:
    test::ScopedEnv driver_env{"SDL_AUDIODRIVER", GetParam().driver};

    // Chooses `method` in the view's raw data processing and starts it on the selected tag.
    void start_method(const std::string &method) {
        click("Method##demodulation");
        frames(3); // the list settles where it is shown before its entries are clicked
        click(method);
        frames(2);
        click("Start##demodulation");
    }
    // Red pixels (text colour 255, 0, 0) inside the control last drawn under `name`.
    int red_pixels_in(const cv::Mat &image, const std::string &name) {
        const auto rect = noted_item_rect(name);
        if (!rect) {
            return 0;
        }
        const cv::Rect area = cv::Rect(cv::Point(static_cast<int>(rect->x0), static_cast<int>(rect->y0)),
                                       cv::Point(static_cast<int>(rect->x1), static_cast<int>(rect->y1))) &
                              cv::Rect(0, 0, image.cols, image.rows);
        cv::Mat red;
        cv::inRange(image(area), cv::Scalar(0, 0, 180), cv::Scalar(60, 60, 255), red);
        return cv::countNonZero(red);
    }
};

TEST_P(NewcomerWithoutSoundCard, SeesWhyItIsSilentAndStillSavesSigmfAndWebm) {
    const SoundCard &card = GetParam();
    const std::string prefix = std::string("no_sound_card_") + card.name + "_";
    frames(2);
    click("Accept");
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    const auto backends = client->backends_snapshot();
    ASSERT_EQ(backends.size(), 1u);
    const std::string id = backends.begin()->second->get_collections().begin()->first;
    ASSERT_TRUE(frames_until([&] { return noted_item_rect(id).has_value(); }));
    click(id);
    ASSERT_TRUE(frames_until([&] { return client->portals().has_portal(id); }));
    auto portal = client->portals().find(id);
    ASSERT_TRUE(show_assembled(*portal, 0));

    // A tag over the middle of the view.
    click("com.zelvane.manual_tag");
    const auto pane = *noted_item_rect(SPEC_IMAGE_ITEM);
    const float width = pane.x1 - pane.x0;
    const float height = pane.y1 - pane.y0;
    drag({pane.x0 + width * 0.35f, pane.y0 + height * 0.2f}, {pane.x0 + width * 0.65f, pane.y0 + height * 0.6f});
    frames(3);
    IQProcHandler *handler = portal->get_renderer().get_iq_handler();
    ASSERT_NE(handler, nullptr);

    // The SigMF recording needs no sound card: it is written into the share directory.
    const fs::path share = dir / "share";
    start_method("com.zelvane.iq_proc.noop_file");
    ASSERT_TRUE(frames_until([&] { return handler->get_status().state == IQProcHandler::DONE; }, 60s))
        << handler->get_status().message;
    shot(prefix + "1_sigmf");
    click("Close##demodulation");
    std::vector<fs::path> recordings;
    for (const auto &entry : fs::directory_iterator(share)) {
        if (entry.path().extension() == ".sigmf-data" || entry.path().extension() == ".sigmf-meta") {
            recordings.push_back(entry.path());
            EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
        }
    }
    EXPECT_EQ(recordings.size(), 2u);

    // The sound: the audio panel shows its picture whether or not a device plays it.
    start_method("com.zelvane.iq_proc.natural_audio");
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("Play##audio_sink").has_value(); }, 60s));
    auto *sink = dynamic_cast<AudioSink *>(handler->get_active_sink());
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(frames_until([&] { return sink->get_state() == AudioSink::DONE; }, 60s));
    ASSERT_TRUE(frames_until([&] { return sink->get_picture().wait_for_picture(0); }, 60s));
    frames(3);
    const cv::Mat panel = shot(prefix + "2_audio_panel");
    EXPECT_GE(sink->get_picture().pane_size().height, 3);

    if (card.failure != nullptr) {
        const std::string reason = card.failure;
        EXPECT_EQ(sink->get_playback_notice(),
                  "Playback is unavailable: the audio playback device could not be opened (" + reason + ")");
        EXPECT_GT(red_pixels_in(panel, "audio_sink_playback_unavailable"), 100);
        click("Play##audio_sink");
        frames(2);
        const cv::Mat refused = shot(prefix + "3_cannot_play");
        EXPECT_FALSE(sink->is_playing());
        EXPECT_EQ(sink->get_play_error(), reason);
        EXPECT_GT(red_pixels_in(refused, "audio_sink_cannot_play"), 50);
    } else {
        EXPECT_EQ(sink->get_playback_notice(), "");
        EXPECT_FALSE(noted_item_rect("audio_sink_playback_unavailable").has_value());
        click("Play##audio_sink");
        ASSERT_TRUE(frames_until([&] { return sink->get_cursor() > 0; }, 60s));
        shot(prefix + "3_playing");
        click("Stop##audio_sink");
        EXPECT_EQ(sink->get_play_error(), "");
    }

    // "Save to .webm", a file name typed in, "Start".
    click("Save to .webm##audio_sink");
    frames(3); // the dialog settles where it is shown before its field is clicked
    click("File Name##audio_sink");
    ImGui::GetIO().AddInputCharactersUTF8("newcomer");
    frames(2);
    shot(prefix + "4_save_dialog");
    // The film's size is that of the picture as the panel shows it now.
    ASSERT_TRUE(frames_until([&] { return sink->get_picture().wait_for_picture(0); }, 60s));
    const cv::Size picture = sink->get_picture().pane_size();
    EXPECT_GE(picture.width, 3);
    EXPECT_GE(picture.height, 3);
    click("Start##save to webm");
    ASSERT_GT(sink->get_export().get_progress(), 0.0f) << "the export did not start";
    ASSERT_TRUE(frames_until([&] { return sink->get_export().is_done(); }, 120s));
    frames(2);
    shot(prefix + "5_saved");
    const fs::path film = share / "newcomer.webm";
    const uint64_t sound_frames = sink->get_total_frames();
    if (sound_frames >= AudioSink::SAMPLE_RATE) {
        EXPECT_EQ(sink->get_export().get_result(), "");
        ASSERT_TRUE(fs::exists(film));
        if (const auto webm = test::read_webm(film)) {
            EXPECT_EQ(webm->error, "");
            EXPECT_EQ(webm->video_codec, "vp9");
            EXPECT_EQ(webm->audio_codec, "opus");
            // Time runs down the screen by default: the spectrogram over the profile, each a pane of the panel.
            EXPECT_EQ(webm->width, picture.width + picture.width % 2);
            EXPECT_EQ(webm->height, 2 * picture.height);
            EXPECT_EQ(webm->video_packets, static_cast<int>(sound_frames / AudioSink::SAMPLE_RATE * 30));
            EXPECT_NEAR(webm->duration_s, static_cast<double>(sound_frames) / AudioSink::SAMPLE_RATE, 0.05);
        }
    } else {
        EXPECT_EQ(sink->get_export().get_result(), "Under one second of sound: too short for a video");
        EXPECT_FALSE(fs::exists(film));
    }
    click("Close##save to webm");
    click("Close##demodulation");
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, NewcomerWithoutSoundCard,
    ::testing::Values(SoundCard{"dummy_driver", "dummy", nullptr},
                      SoundCard{"failing_driver", "no_such_driver", "Audio target 'no_such_driver' not available"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvane
