// The audio sink's WebM export: the file of the playback range with its pictures, a stop in the middle, closing the
// sink during an export, a failed export's message, and an export from a record alone.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_export.h"

#include "audio_sink_fixtures.h"

#include "support/gui_harness.h"
#include "support/installed_tool.h"
#include "support/run_program.h"
#include "support/webm_file.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/common/base/colors.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace zelvane {
namespace {

using zelvane_plugins::AudioOutput;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::PortalBounds;

// Video and audio packet counts and the video size, or nothing without ffprobe.
struct Probe {
    int video_packets = 0;
    int audio_packets = 0;
    int width = 0;
    int height = 0;
};

std::optional<Probe> probe(const std::filesystem::path &file) {
    const auto ffprobe = test::find_installed_tool("ffprobe");
    if (ffprobe.empty()) {
        return std::nullopt;
    }
    const auto run =
        test::run_program(ffprobe, {"-v", "error", "-count_packets", "-show_entries",
                                    "stream=codec_name,width,height,nb_read_packets", "-of", "json", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    Probe p;
    for (const auto &stream : json["streams"]) {
        const int packets = std::stoi(stream["nb_read_packets"].get<std::string>());
        if (stream["codec_name"] == "vp9") {
            p.video_packets = packets;
            p.width = stream["width"];
            p.height = stream["height"];
        } else if (stream["codec_name"] == "opus") {
            p.audio_packets = packets;
        }
    }
    return p;
}

class AudioSinkSaveTest : public test::AudioSinkFixture {
protected:
    // A sink holding `samples` of a tone (the default audible range of 9980 Hz makes 20000 samples 96192 frames,
    // 2.004 s) and its picture at panes of 300 x 138.
    std::unique_ptr<AudioSink> ready_sink(size_t samples) {
        auto sink = std::make_unique<AudioSink>();
        sink->reload_config((share / "audio_sink.yaml").string());
        const ExtractedIQ iq = test::tone_iq(samples, 1e6, 100e3);
        AudioOutput out;
        out.channels = iq.channels;
        sink->ingest(out, iq);
        sink->get_picture().set_content_size(300, 300, 23);
        EXPECT_TRUE(sink->get_picture().wait_for_picture(60000));
        return sink;
    }

    static bool wait_done(AudioSink &sink) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!sink.get_export().is_done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sink.get_export().is_done();
    }
};

TEST_F(AudioSinkSaveTest, TheWholeTrackIsExportedWithOnePicturePerThirtiethOfEachWholeSecond) {
    auto sink = ready_sink(20000);
    ASSERT_EQ(sink->get_total_frames(), 96192u);
    sink->get_export().start((dir / "tone.mkv").string());
    ASSERT_TRUE(wait_done(*sink));
    EXPECT_EQ(sink->get_export().get_result(), "");
    EXPECT_FLOAT_EQ(sink->get_export().get_progress(), 1.0f);
    const auto file = dir / "tone.webm";
    ASSERT_TRUE(std::filesystem::exists(file));
    if (const auto p = probe(file)) {
        EXPECT_EQ(p->video_packets, 60);
        EXPECT_EQ(p->audio_packets, 101); // 96192 frames in packets of 960, the last one padded
        EXPECT_EQ(p->width, 300);
        EXPECT_EQ(p->height, 276);
    }
    sink->get_export().stop();
    EXPECT_EQ(sink->get_export().get_progress(), 0.0f);
    EXPECT_FALSE(sink->get_export().is_done());
}

// A frame: the spectrogram pane over the profile pane, both drawn (nothing left of the blue fill), with the cursor
// line where the play position of that frame is.
TEST_F(AudioSinkSaveTest, AFrameHoldsBothPanesAndTheCursor) {
    auto sink = ready_sink(20000);
    OfflineWebmWriter::Config config;
    config.width = 300;
    config.height = 276;
    auto snapshot = std::make_shared<DisplayArea>(cv::Size(300, 138), cv::Size(300, 138));
    snapshot->bounds = sink->get_picture().get_view_bounds();
    const cv::Mat frame = sink->get_export().render_frame(30, config, sink->export_input(), snapshot);
    ASSERT_EQ(frame.type(), CV_8UC3);
    ASSERT_EQ(frame.size(), cv::Size(300, 276));
    const cv::Mat fill(frame.size(), CV_8UC3, cv::Scalar(200, 0, 0));
    cv::Mat same;
    cv::compare(frame.reshape(1), fill.reshape(1), same, cv::CMP_EQ);
    EXPECT_LT(cv::countNonZero(same), frame.total() * 3 / 2);
    // Frame 30 plays at 1 s of 2.004 s: the white cursor crosses the top pane at about half its height.
    const int row = static_cast<int>(138 * 48000.0 / 96192.0 + 0.5);
    int white = 0;
    for (int x = 0; x < 300; ++x) {
        const auto px = frame.at<cv::Vec3b>(row, x);
        white += px[0] > 200 && px[1] > 200 && px[2] > 200;
    }
    EXPECT_GT(white, 200);
}

// Where the cursor of a frame lies: in Full mode at the play position of the whole track, in Visible mode from the
// start edge of the view (frame 0 at fraction 0), whatever the ratio of the sound's duration to the data's.
TEST_F(AudioSinkSaveTest, TheCursorOfAFrameFollowsThePlayPositionOfItsMode) {
    auto sink = ready_sink(20000); // 96192 frames
    OfflineWebmWriter::Config config;
    config.width = 300;
    config.height = 276;
    const PortalBounds full = sink->get_full_bounds();
    const double span = full.time.max - full.time.min;
    const struct {
        int mode;
        double view_start; // part of the full span
        int frame;
        double fraction; // of the top pane's height
    } cases[] = {{AudioSink::FULL, 0.0, 15, 15 / 30.0 * 48000 / 96192},
                 {AudioSink::VISIBLE, 0.5, 0, 0.0},
                 {AudioSink::VISIBLE, 0.5, 15, 15 / 30.0 * 48000 * span / (span / 2 * 96192)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode * 100 + c.frame);
        PortalBounds view = sink->get_picture().get_view_bounds();
        view.time = {full.time.min + c.view_start * span, full.time.max};
        sink->get_picture().set_view_bounds(view);
        sink->set_playback_mode(c.mode);
        auto snapshot = std::make_shared<DisplayArea>(cv::Size(300, 138), cv::Size(300, 138));
        snapshot->bounds = view;
        const cv::Mat frame = sink->get_export().render_frame(c.frame, config, sink->export_input(), snapshot);
        // The whitest row of the top pane, away from the axis labels at its left.
        int best_row = -1;
        int best = 0;
        for (int y = 0; y < 138; ++y) {
            int white = 0;
            for (int x = 80; x < 290; ++x) {
                const auto px = frame.at<cv::Vec3b>(y, x);
                white += px[0] > 200 && px[1] > 200 && px[2] > 200;
            }
            if (white > best) {
                best = white;
                best_row = y;
            }
        }
        EXPECT_GT(best, 150);
        EXPECT_NEAR(best_row, 138 * c.fraction, 1.0);
    }
}

// The axes are drawn once per view and reused: a picture of a view drawn after another view's pictures is the
// picture a sink that never drew the other view makes, pixel for pixel.
TEST_F(AudioSinkSaveTest, EachViewGetsItsOwnAxes) {
    auto sink = ready_sink(20000);
    auto fresh = ready_sink(20000);
    OfflineWebmWriter::Config config;
    config.width = 300;
    config.height = 276;
    const PortalBounds full = sink->get_full_bounds();
    const auto render = [&](AudioSink &from, double freq_span_part) {
        auto snapshot = std::make_shared<DisplayArea>(cv::Size(300, 138), cv::Size(300, 138));
        snapshot->bounds = from.get_picture().get_view_bounds();
        const double centre = (full.freq.min + full.freq.max) / 2;
        const double half = (full.freq.max - full.freq.min) * freq_span_part / 2;
        snapshot->bounds.freq = {centre - half, centre + half};
        return from.get_export().render_frame(10, config, from.export_input(), snapshot);
    };
    const cv::Mat narrow = render(*sink, 0.25);
    const cv::Mat wide = render(*sink, 1.0);
    EXPECT_EQ(cv::norm(wide, render(*fresh, 1.0), cv::NORM_L1), 0.0);
    EXPECT_EQ(cv::norm(narrow, render(*sink, 0.25), cv::NORM_L1), 0.0);
    EXPECT_GT(cv::norm(wide, narrow, cv::NORM_L1), 0.0);
}

// The export reads nothing of a sink but the record it gathers: a made-up record is exported. A record that cannot
// give what was asked for (no picture, a picture the panel never drew, no sound, under a second of sound) or cannot be
// taken ends the export with its reason and writes no file. Stopping hands the picture back once.
TEST_F(AudioSinkSaveTest, AnExportNeedsOnlyItsRecord) {
    const struct {
        const char *name;
        bool picture;
        int pane;             // the snapshot's pane side; the panel's first size is 1
        size_t sound_frames;  // at 48000 Hz
        const char *gather_error; // thrown instead of handing a record
        std::string result;
    } cases[] = {
        {"record", true, 100, 48000, nullptr, ""},
        {"no_picture", false, 100, 48000, nullptr, "No picture to export: the spectrogram has not been computed"},
        {"undrawn", true, 1, 48000, nullptr, "No picture to export: the picture has not been drawn yet"},
        {"no_sound", true, 100, 0, nullptr, "No sound to export"},
        {"short_sound", true, 100, 47999, nullptr, "Under one second of sound: too short for a video"},
        {"no_record", true, 100, 48000, "Not implemented: seek_audio_cursor", "Not implemented: seek_audio_cursor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int stops = 0;
        const auto gather = [&] {
            if (c.gather_error != nullptr) {
                throw std::runtime_error(c.gather_error);
            }
            AudioExportInput input;
            input.snapshot =
                std::make_shared<DisplayArea>(cv::Size(2 * c.pane, c.pane), cv::Size(2 * c.pane, c.pane));
            input.full.time = {0.0, 1.0};
            input.full.freq = {0.0, 1e6};
            input.full.power = {0.0, 1.0};
            input.snapshot->bounds = input.full;
            input.total_frames = c.sound_frames;
            input.sample_rate = 48000;
            input.scrolls = true;
            input.sound.assign(2 * c.sound_frames, 0.0f);
            if (c.picture) {
                input.stokes_image = cv::Mat(64, 128, CV_32FC1);
                cv::randu(input.stokes_image, 0.0, 1.0);
            }
            input.colormap_table = colormap_lut(21);
            input.cursor_color = cv::Scalar(255, 255, 255, 255);
            return input;
        };
        AudioSinkExport exporter(
            get_logger("AudioSink"), gather, [] {}, [&] { ++stops; });
        const auto file = dir / (std::string(c.name) + ".webm");
        exporter.start(file.string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!exporter.is_done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(exporter.is_done());
        EXPECT_EQ(exporter.get_result(), c.result);
        EXPECT_EQ(std::filesystem::exists(file), c.result.empty());
        if (c.result.empty()) {
            // Time runs down the screen by default: the panes are stacked.
            if (const auto webm = test::read_webm(file)) {
                EXPECT_EQ(webm->error, "");
                EXPECT_EQ(webm->video_codec, "vp9");
                EXPECT_EQ(webm->audio_codec, "opus");
                EXPECT_EQ(webm->video_packets, 30);
                EXPECT_EQ(webm->width, 200);
                EXPECT_EQ(webm->height, 200);
                EXPECT_NEAR(webm->duration_s, 1.0, 0.05);
            }
        }
        exporter.stop();
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(exporter.get_progress(), 0.0f);
    }
}

TEST_F(AudioSinkSaveTest, VisibleModeExportsTheViewsPartOfTheTrack) {
    auto sink = ready_sink(30000); // 144288 frames, 3.006 s
    const PortalBounds full = sink->get_full_bounds();
    PortalBounds view = sink->get_picture().get_view_bounds();
    const double span = full.time.max - full.time.min;
    view.time = {full.time.min + span / 4, full.time.max};
    sink->get_picture().set_view_bounds(view);
    sink->set_playback_mode(AudioSink::VISIBLE);
    sink->get_export().start((dir / "visible.webm").string());
    ASSERT_TRUE(wait_done(*sink));
    EXPECT_EQ(sink->get_export().get_result(), "");
    // Frames 36072 to 144288: 108216 frames, 2 whole seconds of pictures and 113 packets.
    if (const auto p = probe(dir / "visible.webm")) {
        EXPECT_EQ(p->video_packets, 60);
        EXPECT_EQ(p->audio_packets, 113);
    }
}

TEST_F(AudioSinkSaveTest, StopEndsTheExportWithAFinishedShorterFile) {
    auto sink = ready_sink(100000); // 10 s of sound
    sink->get_export().start((dir / "long.webm").string());
    while (sink->get_export().get_progress() < 0.05f && !sink->get_export().is_done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sink->get_export().stop();
    EXPECT_EQ(sink->get_export().get_result(), "Exiting early as requested");
    EXPECT_EQ(sink->get_export().get_progress(), 0.0f);
    if (const auto p = probe(dir / "long.webm")) {
        EXPECT_GT(p->video_packets, 0);
        EXPECT_LT(p->video_packets, 300);
    }
}

// Closing the sink asks a running export to stop instead of waiting for all of it.
TEST_F(AudioSinkSaveTest, ClosingTheSinkStopsARunningExport) {
    auto sink = ready_sink(150000); // 15 s of sound, 450 pictures
    sink->get_export().start((dir / "closed.webm").string());
    while (sink->get_export().get_progress() < 0.01f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto start = std::chrono::steady_clock::now();
    sink.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (const auto p = probe(dir / "closed.webm")) {
        EXPECT_GT(p->video_packets, 0);
        EXPECT_LT(p->video_packets, 450);
    }
}

TEST_F(AudioSinkSaveTest, AFailedExportKeepsItsMessage) {
    auto sink = ready_sink(20000);
    const auto target = dir / "missing" / "x.webm";
    sink->get_export().start(target.string());
    ASSERT_TRUE(wait_done(*sink));
    EXPECT_EQ(sink->get_export().get_result(),
              "Failed to initialize webm: Failed to open output file: " + target.string());
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The dialog in a real window: after a failed export its message is shown in red; after a good one, the green
// "Saved to" line.
TEST_F(AudioSinkSaveTest, TheDialogShowsHowTheExportEnded) {
    test::TempDir gui_share;
    test::GuiHarness harness{"client", test::program_font_settings(gui_share.path())};
    auto sink = ready_sink(20000);
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
        if (!ImGui::IsPopupOpen("Save to .webm##popup")) {
            ImGui::OpenPopup("Save to .webm##popup");
        }
        if (ImGui::BeginPopupModal("Save to .webm##popup", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            sink->get_export().show_dialog();
            ImGui::EndPopup();
        }
        ImGui::End();
    };
    // Pixels of a pure text colour: red (255, 0, 0) or green (0, 255, 0), as blue-green-red.
    const auto count_colour = [](const cv::Mat &shot, const cv::Vec3b &colour) {
        cv::Mat hits;
        cv::inRange(shot, cv::Scalar(colour[0] * 0.8, colour[1] * 0.8, colour[2] * 0.8),
                    cv::Scalar(colour[0] + 40.0, colour[1] + 40.0, colour[2] + 40.0), hits);
        return cv::countNonZero(hits);
    };
    const cv::Vec3b red(0, 0, 255);
    const cv::Vec3b green(0, 255, 0);

    // No file name yet: its message, in red.
    harness.frame(draw);
    const cv::Mat empty_name = harness.capture(draw);
    test::GuiHarness::save_screenshot(empty_name, "audio_sink_save_no_name");
    EXPECT_GT(count_colour(empty_name, red), 50);

    const auto missing = dir / "missing" / "x.webm";
    sink->get_export().start(missing.string());
    ASSERT_TRUE(wait_done(*sink));
    harness.frame(draw);
    const cv::Mat failed = harness.capture(draw);
    test::GuiHarness::save_screenshot(failed, "audio_sink_save_failed");
    EXPECT_GT(count_colour(failed, red), count_colour(empty_name, red) + 200);
    EXPECT_EQ(count_colour(failed, green), 0);

    sink->get_export().stop();
    sink->get_export().start((dir / "good.webm").string());
    ASSERT_TRUE(wait_done(*sink));
    harness.frame(draw);
    const cv::Mat saved = harness.capture(draw);
    test::GuiHarness::save_screenshot(saved, "audio_sink_save_done");
    EXPECT_GT(count_colour(saved, green), 200);
    sink->get_export().stop();
}

} // namespace
} // namespace zelvane
