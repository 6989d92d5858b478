// The audio sink's picture: drawn on request at the pane's size, from the ingested data and the play state alone,
// waiting for enough samples, scrolling with the play position, safe against new data, and its worker thread.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_picture.h"

#include "audio_sink_fixtures.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace zelvane {
namespace {

using test::output_of;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::PortalBounds;

using AudioSinkPictureTest = test::AudioSinkFixture;

// The picture needs no sink: the ingested data and a play state are enough. A narrow view in the middle of the
// track follows the play position in Full mode and stays in Visible mode; the playback range is left alone.
TEST_F(AudioSinkPictureTest, ThePictureNeedsOnlyTheIngestedDataAndThePlayState) {
    const ExtractedIQ iq = test::tone_iq(20000, 1e6, 100e3);
    const double span = iq.time_max - iq.time_min;
    const struct {
        bool scrolls;
        uint64_t cursor; // of 100000 frames
        double start;    // where the view begins, as a part of the track
    } cases[] = {{false, 0, 0.5}, {true, 0, 0.0}, {true, 50000, 0.45}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scrolls * 1000000 + c.cursor);
        AudioIngestedData data;
        data.channels = iq.channels;
        int moved = 0;
        const auto play_state = [&] {
            AudioPlayState play;
            play.cursor_frame = c.cursor;
            play.total_frames = 100000;
            play.scrolls = c.scrolls;
            return play;
        };
        AudioSinkPicture picture(get_logger("AudioSink"), nullptr, data, play_state, [&] { ++moved; });
        picture.set_data_bounds({iq.time_min, iq.time_max}, {iq.freq_min, iq.freq_max});
        PortalBounds view = picture.get_view_bounds();
        view.time = {iq.time_min + span / 2, iq.time_min + span / 2 + span / 10};
        picture.set_view_bounds(view);
        picture.start_worker();
        picture.set_content_size(300, 300, 23);
        ASSERT_TRUE(picture.wait_for_picture(5000));
        const double expected = iq.time_min + c.start * span;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::abs(picture.get_view_bounds().time.min - expected) > 1e-6 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_NEAR(expected, picture.get_view_bounds().time.min, 1e-6);
        EXPECT_EQ(cv::Size(300, 138), picture.pane_size());
        const cv::Mat shown = picture.picture_copy();
        ASSERT_EQ(CV_8UC4, shown.type());
        EXPECT_EQ(cv::Size(300, 138), shown.size());
        EXPECT_GT(cv::countNonZero(shown.reshape(1)), 1000);
        {
            // The track's bounds took the data's time and the picture's power range.
            std::lock_guard lock(data.full.mutex);
            EXPECT_DOUBLE_EQ(iq.time_min, data.full.time.min);
            EXPECT_LT(data.full.power.min, data.full.power.max);
        }
        EXPECT_EQ(0, moved);
        picture.stop_worker();
    }
}

TEST_F(AudioSinkPictureTest, ThePictureIsDrawnOnRequestAtThePanesSize) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    const ExtractedIQ iq = test::tone_iq(20000, 1e6, 100e3);
    sink.ingest(output_of(iq), iq);
    sink.get_picture().set_content_size(600, 500, 23);
    ASSERT_TRUE(sink.get_picture().wait_for_picture(5000));
    EXPECT_EQ(cv::Size(600, 238), sink.get_picture().pane_size());
    const cv::Mat picture = sink.get_picture().picture_copy();
    ASSERT_EQ(CV_8UC4, picture.type());
    EXPECT_EQ(cv::Size(600, 238), picture.size());
    EXPECT_GT(cv::countNonZero(picture.reshape(1)), 1000);
    // The power range comes from the data.
    const PortalBounds full = sink.get_full_bounds();
    EXPECT_LT(full.power.min, full.power.max);
    const PortalBounds view = sink.get_picture().get_view_bounds();
    EXPECT_DOUBLE_EQ(full.power.max, view.power.max);
}

TEST_F(AudioSinkPictureTest, TooFewSamplesWaitForASmallerFftWithoutSpinning) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    test::LogCapture log({"AudioSink"});
    const ExtractedIQ iq = test::tone_iq(300, 1e6, 100e3);
    sink.ingest(output_of(iq), iq);
    sink.get_picture().set_content_size(400, 400, 23);
    ASSERT_TRUE(test::eventually([&] { return log.count("debug", "NOT enough samples. Use smaller FFT size") >= 1; }));
    EXPECT_FALSE(sink.get_picture().wait_for_picture(300));
    // Tried once for the request and once when the new data woke it; a spinning worker logs thousands of lines.
    EXPECT_LE(log.count("debug", "NOT enough samples. Use smaller FFT size"), 3);
    sink.get_picture().set_fft_order(4);
    EXPECT_TRUE(sink.get_picture().wait_for_picture(5000));
}

TEST_F(AudioSinkPictureTest, OneChannelSwitchesThePictureToStokesI) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    sink.get_picture().set_stokes_index(2);
    test::LogCapture log({"AudioSink"});
    const ExtractedIQ iq = test::tone_iq(4000, 1e6, 100e3, 1);
    sink.ingest(output_of(iq), iq);
    sink.get_picture().set_content_size(300, 300, 23);
    ASSERT_TRUE(sink.get_picture().wait_for_picture(5000));
    EXPECT_GE(log.count("debug", "Unexpected number of channels. Switching to Stokes I"), 1);
    EXPECT_EQ(0u, sink.get_picture().get_stokes_index());
}

TEST_F(AudioSinkPictureTest, FullModeScrollsANarrowViewToThePlayPosition) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    const ExtractedIQ iq = test::tone_iq(20000, 1e6, 100e3);
    sink.ingest(output_of(iq), iq);
    // A tenth of the track in its middle, with the play position at the start: Full mode brings the view to the
    // start; Visible mode leaves it.
    const double span = iq.time_max - iq.time_min;
    for (const int mode : {AudioSink::VISIBLE, AudioSink::FULL}) {
        PortalBounds view = sink.get_picture().get_view_bounds();
        view.time = {iq.time_min + span / 2, iq.time_min + span / 2 + span / 10};
        sink.get_picture().set_view_bounds(view);
        sink.set_playback_mode(mode);
        sink.get_picture().set_content_size(300, 300 + mode, 23);
        ASSERT_TRUE(sink.get_picture().wait_for_picture(5000));
        sink.get_picture().wait_for_picture(5000);
        const double expected = mode == AudioSink::FULL ? iq.time_min : iq.time_min + span / 2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sink.get_picture().get_view_bounds().time.min != expected &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_DOUBLE_EQ(expected, sink.get_picture().get_view_bounds().time.min) << mode;
        EXPECT_NEAR(span / 10,
                    sink.get_picture().get_view_bounds().time.max - sink.get_picture().get_view_bounds().time.min, 1e-6)
            << mode;
    }
}

// The processing worker ingests while the GUI plays, seeks and reads the picture and the worker draws it.
TEST_F(AudioSinkPictureTest, NewDataWhilePlayingAndDrawingIsTakenSafely) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    sink.get_picture().set_content_size(300, 300, 23);
    std::atomic<bool> done{false};
    std::thread gui([&] {
        while (!done) {
            sink.play();
            sink.get_picture().request_recalc_vis();
            (void)sink.get_picture().picture_copy();
            (void)sink.get_cursor();
            sink.stop_playback();
        }
    });
    for (size_t i = 0; i < 6; ++i) {
        const ExtractedIQ iq = test::tone_iq(8000 + 1000 * i, 1e6, 100e3, 1 + i % 2);
        sink.ingest(output_of(iq), iq);
        EXPECT_EQ(AudioSink::DONE, sink.get_state());
        EXPECT_EQ(sink.get_total_frames() * 2, sink.track_copy().size());
    }
    done = true;
    gui.join();
    sink.get_picture().request_recalc_vis();
    EXPECT_TRUE(sink.get_picture().wait_for_picture(5000));
}

// The names of this process's threads, as the kernel keeps them (15 characters at most).
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

// Threads the worker starts (the image library's pool) take its name and outlive it, so only the one thread that
// goes with the sink is counted; a joined thread can still be listed for a moment while the kernel reaps it.
TEST_F(AudioSinkPictureTest, ThePictureWorkerThreadIsNamedAudioRecalcVis) {
    const auto count = [] {
        const auto names = thread_names();
        return std::count(names.begin(), names.end(), "AudioRecalcVis");
    };
    std::ptrdiff_t with_the_sink = 0;
    {
        AudioSink sink;
        ASSERT_TRUE(sink.is_device_ok());
        // The worker names itself first thing; a drawn picture shows that it has run.
        sink.reload_config((share / "audio_sink.yaml").string());
        const ExtractedIQ iq = test::tone_iq(8000, 1e6, 100e3);
        sink.ingest(output_of(iq), iq);
        sink.get_picture().set_content_size(300, 300, 23);
        ASSERT_TRUE(sink.get_picture().wait_for_picture(5000));
        with_the_sink = count();
        EXPECT_GE(with_the_sink, 1);
    }
    EXPECT_TRUE(test::eventually([&] { return count() == with_the_sink - 1; })) << count() << " of " << with_the_sink;
}

// The worker sleeps without a time-out: a destructor that failed to wake it would wait for ever, where one that
// wakes it ends in moments, whatever else the machine does.
TEST_F(AudioSinkPictureTest, DestructionJoinsTheWorkerPromptly) {
    auto sink = std::make_unique<AudioSink>();
    sink->reload_config((share / "audio_sink.yaml").string());
    const ExtractedIQ iq = test::tone_iq(8000, 1e6, 100e3);
    sink->ingest(output_of(iq), iq);
    sink->get_picture().set_content_size(300, 300, 23);
    sink->get_picture().wait_for_picture(5000);
    const auto start = std::chrono::steady_clock::now();
    sink.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
} // namespace zelvane
