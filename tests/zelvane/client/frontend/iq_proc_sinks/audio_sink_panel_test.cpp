// The audio sink's output panel under Xvfb: the picture panes with axes, playback through the buttons, and the view
// arrows.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"

#include "audio_sink_fixtures.h"

#include "zelvane/common/gui/item_rects.h"

#include "support/gui_harness.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>

#include <random>

namespace zelvane {
namespace {

using zelvane_plugins::AudioOutput;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::PortalBounds;

// Builds a sink that has already ingested a noisy two-tone track and a GUI harness over the share
// directory; every test draws the sink's output panel through draw() and advances one harness
// frame at a time with frame().
class AudioSinkPanelTest : public test::AudioSinkFixture {
protected:
    void SetUp() override {
        test::AudioSinkFixture::SetUp();
        // The share directory exists once the configuration was written.
        harness = std::make_unique<test::GuiHarness>("client", test::program_font_settings(share));
        sink = std::make_unique<AudioSink>();
        // Reads the audio_sink.yaml that the base SetUp wrote into the share directory.
        sink->reload_config((share / "audio_sink.yaml").string());
        // A tone over noise, and a second, weaker tone in the second half of the track only.
        iq = test::tone_iq(65536, 1e6, 150e3);
        // A fixed seed makes the noise, and so the picture, the same on every run.
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (auto &channel : iq.channels) {
            for (size_t k = 0; k < channel.size(); ++k) {
                channel[k] += std::complex<float>(normal(random), normal(random));
                // Only samples after the midpoint (32768 of 65536) get the second tone.
                if (k > channel.size() / 2) {
                    // A phase step of -0.3 cycles per sample at 1 MHz is a tone 300 kHz below the
                    // centre, at amplitude 2 against the main tone's 10 and 5.
                    const double phase = -2 * std::numbers::pi * 0.3 * static_cast<double>(k);
                    channel[k] += std::complex<float>(2.0f * static_cast<float>(std::cos(phase)),
                                                      2.0f * static_cast<float>(std::sin(phase)));
                }
            }
        }
        AudioOutput out;
        out.channels = iq.channels;
        sink->ingest(out, iq);
        // The checks below rely on ingest having finished by the time it returns.
        ASSERT_EQ(AudioSink::DONE, sink->get_state());
    }
    // Teardown runs in the reverse order of SetUp: the sink goes before the harness, and the
    // configuration is released last.
    void TearDown() override {
        sink.reset();
        harness.reset();
        test::AudioSinkFixture::TearDown();
    }

    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("Processing Raw Data", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | sink->get_popup_flags());
        sink->show_output();
        ImGui::End();
    }
    void frame() {
        harness->frame([&] { draw(); });
    }
    // Frames until the picture is computed and shown.
    bool show_picture() {
        // Waits up to 100 frames of at most 50 ms each. A picture counts as shown only once it is
        // computed and its rect was noted during a frame; one further frame then draws the ready
        // picture.
        for (int i = 0; i < 100; ++i) {
            frame();
            if (sink->get_picture().wait_for_picture(50) && noted_item_rect("audio_sink_picture")) {
                frame();
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<test::GuiHarness> harness;
    std::unique_ptr<AudioSink> sink;
    ExtractedIQ iq;
};

TEST_F(AudioSinkPanelTest, ShowsTheSpectrogramAndTheProfileWithAxes) {
    ASSERT_TRUE(show_picture());
    const cv::Mat image = harness->capture([&] { draw(); });
    test::GuiHarness::save_screenshot(image, "audio_sink_panel");
    const auto picture = noted_item_rect("audio_sink_picture");
    const auto profile = noted_item_rect("audio_sink_profile");
    ASSERT_TRUE(picture && profile);
    // Time runs down the screen: the panes are stacked, as wide as the panel.
    EXPECT_GT(profile->y0, picture->y1 - 1);
    EXPECT_GT(picture->x1 - picture->x0, 700.0f);
    const cv::Rect pane(static_cast<int>(picture->x0), static_cast<int>(picture->y0),
                        static_cast<int>(picture->x1 - picture->x0), static_cast<int>(picture->y1 - picture->y0));
    // The background colour is sampled 2 pixels in from the bottom-right corner of the window,
    // outside both panes.
    const cv::Vec3b background = image.at<cv::Vec3b>(image.rows - 2, image.cols - 2);
    // A drawn pane differs from the background in more than half of its pixels.
    EXPECT_GT(test::count_pixels_unlike(image, pane, background), pane.area() / 2);
    // The tone 150 kHz above the centre is a bright column at 65 % of the width, brighter than the band's edges.
    const cv::Mat pane_image = image(pane);
    cv::Mat grey;
    cv::cvtColor(pane_image, grey, cv::COLOR_BGR2GRAY);
    cv::Mat columns;
    // Averages the middle half of the pane's rows into one brightness per column.
    cv::reduce(grey.rowRange(grey.rows / 4, grey.rows * 3 / 4), columns, 0, cv::REDUCE_AVG, CV_32F);
    // The band spans -500 to +500 kHz, so +150 kHz lies at (150 + 500) / 1000 = 0.65 of the width;
    // the ±3 columns below absorb rounding.
    const int tone_column = static_cast<int>(0.65 * pane.width);
    float tone = 0;
    for (int c = tone_column - 3; c <= tone_column + 3; ++c) {
        tone = std::max(tone, columns.at<float>(c));
    }
    // Compared against the column at 10 % of the width, which is near the band's edge, with a
    // margin of 20 grey levels.
    EXPECT_GT(tone, columns.at<float>(pane.width / 10) + 20.0f);
}

TEST_F(AudioSinkPanelTest, PlayRunsToTheEndOfTheTrackAndStops) {
    ASSERT_TRUE(show_picture());
    const auto play = noted_item_rect("Play##audio_sink");
    ASSERT_TRUE(play);
    harness->click(play->center_x(), play->center_y(), [&] { draw(); });
    EXPECT_TRUE(sink->is_playing());
    // Half-way the cursor is a white line across the spectrogram at the play position.
    cv::Mat playing;
    double fraction = 0.0;
    // At most 2000 frames. The one capture is taken when the cursor first passes a third of the
    // track, together with the cursor fraction the panel used in that frame.
    for (int i = 0; i < 2000 && sink->is_playing(); ++i) {
        if (playing.empty() && sink->get_cursor() > sink->get_total_frames() / 3) {
            playing = harness->capture([&] { draw(); });
            fraction = sink->get_cursor_fraction();
        } else {
            frame();
        }
    }
    ASSERT_FALSE(playing.empty());
    test::GuiHarness::save_screenshot(playing, "audio_sink_panel_playing");
    const auto picture = noted_item_rect("audio_sink_picture");
    ASSERT_TRUE(picture);
    int white_row = -1;
    // Takes the first row, inside a 2-pixel margin, in which over 90 % of the pixels from 60
    // pixels past the left edge are white.
    for (int y = static_cast<int>(picture->y0) + 2; y < static_cast<int>(picture->y1) - 2 && white_row < 0; ++y) {
        int white = 0;
        for (int x = static_cast<int>(picture->x0) + 60; x < static_cast<int>(picture->x1); ++x) {
            const cv::Vec3b p = playing.at<cv::Vec3b>(y, x);
            white += p[0] > 180 && p[1] > 180 && p[2] > 180;
        }
        if (white > 0.9 * (picture->x1 - picture->x0 - 60)) {
            white_row = y;
        }
    }
    // The cursor lies where the panel read the play position in that frame.
    const double row = (white_row - picture->y0) / (picture->y1 - picture->y0);
    EXPECT_GT(fraction, 0.3);
    EXPECT_NEAR(fraction, row, 0.02);
    // The loop ended either because playback stopped by itself at the track's end or because its
    // frame limit ran out.
    EXPECT_FALSE(sink->is_playing());
    const cv::Mat image = harness->capture([&] { draw(); });
    test::GuiHarness::save_screenshot(image, "audio_sink_panel_played");
}

TEST_F(AudioSinkPanelTest, UpdateTakesThePowerRangeFromTheDataAgain) {
    ASSERT_TRUE(show_picture());
    const PortalBounds full = sink->get_full_bounds();
    PortalBounds view = sink->get_picture().get_view_bounds();
    // A 2-unit power range starting 10 above the data's minimum, so Update has something to put
    // back.
    view.power = {full.power.min + 10, full.power.min + 12};
    sink->get_picture().set_view_bounds(view);
    const auto update = noted_item_rect("Update##audio_sink_vis");
    ASSERT_TRUE(update);
    harness->click(update->center_x(), update->center_y(), [&] { draw(); });
    // Runs up to 100 frames until the view's power minimum is back at the data's.
    for (int i = 0; i < 100 && sink->get_picture().get_view_bounds().power.min != full.power.min; ++i) {
        frame();
        sink->get_picture().wait_for_picture(50);
    }
    EXPECT_DOUBLE_EQ(full.power.min, sink->get_picture().get_view_bounds().power.min);
    EXPECT_DOUBLE_EQ(full.power.max, sink->get_picture().get_view_bounds().power.max);
}

// Each arrow moves its quantity by 2 % of the span in every frame it is held; the span stays.
TEST_F(AudioSinkPanelTest, HeldArrowsMoveTheViewTwoPercentAFrame) {
    // The sign of per_frame is each arrow's direction: the time and power arrows move as named,
    // the frequency arrows move the other way.
    enum Axis { TIME, FREQ, POWER };
    const struct {
        const char *arrow;
        Axis axis;
        double per_frame;
    } cases[] = {{"##audio_sink_inc_time", TIME, 0.02},   {"##audio_sink_dec_time", TIME, -0.02},
                 {"##audio_inc_freq", FREQ, -0.02},       {"##audio_sink_dec_freq", FREQ, 0.02},
                 {"##audio_sink_inc_power", POWER, 0.02}, {"##audio_sink_dec_power", POWER, -0.02}};
    sink->set_playback_mode(AudioSink::VISIBLE);
    ASSERT_TRUE(show_picture());
    const auto range = [](const PortalBounds &b, Axis axis) {
        return axis == TIME ? b.time : axis == FREQ ? b.freq : b.power;
    };
    for (const auto &c : cases) {
        const zelvane_plugins::Range before = range(sink->get_picture().get_view_bounds(), c.axis);
        const double span = before.max - before.min;
        const auto arrow = noted_item_rect(c.arrow);
        ASSERT_TRUE(arrow) << c.arrow;
        // Hover for one frame, press, hold for 10 frames, release, then move the pointer off the
        // window so the next case starts with nothing hovered.
        harness->move_mouse(arrow->center_x(), arrow->center_y());
        frame();
        harness->press();
        for (int i = 0; i < 10; ++i) {
            frame();
        }
        harness->release();
        frame();
        harness->move_mouse(-1, -1);
        frame();
        const zelvane_plugins::Range after = range(sink->get_picture().get_view_bounds(), c.axis);
        // Ten frames at ±0.02 shift the minimum by 0.2 of the span; for a 1 s span that is 0.2 s.
        // The tolerance is 1e-6 of the span plus 1e-6 absolute.
        EXPECT_NEAR(before.min + 10 * c.per_frame * span, after.min, 1e-6 * std::abs(span) + 1e-6) << c.arrow;
        EXPECT_NEAR(span, after.max - after.min, 1e-6 * std::abs(span) + 1e-6) << c.arrow;
    }
}

} // namespace
} // namespace zelvane
