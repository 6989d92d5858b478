// The audio sink: IQ becomes stereo sound in the audible range, played through a real audio device (SDL's disk
// driver captures it), with the playback range of each mode, and the settings file.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"

#include "audio_sink_fixtures.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_playback_device.h"
#include "zelvane/client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "zelvane/client/frontend/view/iq_assembler.h"
#include "zelvane/common/config/config_struct.h"

#include "support/engine_collection.h"
#include "support/published_collection.h"
#include "support/webm_file.h"
#include "support/yaml_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zelvane {
namespace {

using test::AudioSinkFixture;
using zelvane_plugins::AudioOutput;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::PortalBounds;

using AudioSinkTest = AudioSinkFixture;

using test::output_of;

// The example of the audible range 20 to 10000 Hz: 10000 samples of a 1 MHz band last 48096 frames, and a tone
// 100 kHz above the band's centre sounds at 5010 + 100000 x 9980 / 1e6 = 6008 Hz.
TEST_F(AudioSinkTest, AToneIsPlayedAtTheMixedFrequencyWithTheTrackLength) {
    // Declared outside the sink's scope so the track outlives the sink and can be compared with
    // the capture, which is read only once the sink, and with it the device, is gone.
    std::vector<float> played;
    {
        AudioSink sink;
        // With the fixture's audio setup a playback device must open; the later capture checks
        // mean nothing without one.
        ASSERT_TRUE(sink.is_device_ok());
        sink.reload_config((share / "audio_sink.yaml").string());
        EXPECT_DOUBLE_EQ(20.0, sink.get_audible_min());
        EXPECT_DOUBLE_EQ(10000.0, sink.get_audible_max());
        const ExtractedIQ iq = test::tone_iq(10000, 1e6, 100e3);
        sink.ingest(output_of(iq), iq);
        ASSERT_EQ(AudioSink::DONE, sink.get_state());
        // The frame count follows the formula checked in the collection test below: 10000 / 9980 x
        // 48000 = 48096.19, truncated to 48096; the end frame starts at the full length.
        EXPECT_EQ(48096u, sink.get_total_frames());
        EXPECT_EQ(48096u, sink.get_end_frame());

        played = sink.track_copy();
        // Every sample must lie in [-1, 1]; a value outside that range would not match the
        // device's capture frame for frame.
        for (const float v : played) {
            ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
        }
        // play_to_end reports whether playback reached the end; afterwards the sink must no longer
        // be playing.
        ASSERT_TRUE(play_to_end(sink));
        EXPECT_FALSE(sink.is_playing());
    }
    const std::vector<float> captured = test::read_capture(capture);
    // The sounding span runs from the first frame that sounds to one past the last, so its length
    // must equal the track's frame count.
    const auto [first, end] = test::sounding_frames(captured);
    EXPECT_EQ(48096u, end - first);
    // What the device wrote is the track, frame for frame.
    ASSERT_GE(captured.size(), 2 * end);
    // The capture is interleaved stereo, two floats per frame, so frame first starts at float 2 x
    // first.
    EXPECT_TRUE(std::equal(played.begin(), played.end(), captured.begin() + static_cast<std::ptrdiff_t>(2 * first)));
    for (const size_t channel : {0u, 1u}) {
        const auto [hz, resolution] = test::peak_hz(captured, channel, first, end);
        // Both channels must peak within one spectral resolution of the mixed tone, plus a one
        // percent margin for rounding.
        EXPECT_NEAR(6008.0, hz, 1.01 * resolution) << channel;
    }
}

// A tone in a real collection's IQ, extracted, passed on by the natural-audio processor and played: the tone lies 20
// kHz above the centre of a 160 kHz band, so it sounds at 5010 + 20000 x 9980 / 160000 = 6257.5 Hz.
TEST_F(AudioSinkTest, AToneInACollectionsIQSoundsAtItsMixedFrequency) {
    constexpr double BIN_HZ = 15625.0;
    test::EngineCollectionSpec spec;
    // A single tone is placed in the first file's channel 1, 5.3 bins above that channel's centre;
    // spec.iq asks the collection to carry IQ.
    spec.file_tones = {{{1, 5.3 * BIN_HZ, 30.0, -1, 0.0}}, {}};
    spec.iq = true;
    const test::EngineCollection engine = test::make_engine_collection(dir / "made", spec);
    const test::PublishedCollection published = test::publish_engine_collection(engine, dir / "data" / "public");
    test::ScopedCentralHashes hashes;
    hashes.stub->set(published.basename, published.zlc_hash);
    const auto backend = test::loaded_local_backend(dir / "data", published.basename);
    ASSERT_TRUE(backend);
    // The assembler reads the published collection through the local backend, which is loaded with
    // the hash just set in the stub.
    IQAssembler assembler(backend, published.basename, "audio", std::make_shared<ConfigStruct>());

    // The tone's absolute frequency, matching the 5.3-bin offset given to the spec.
    const double tone = engine.channel_centre_hz[1] + 5.3 * BIN_HZ;
    // The band from tone - 100 kHz to tone + 60 kHz is 160 kHz wide, with its centre 20 kHz below
    // the tone. It covers 0.5 ms to 7.5 ms into the first file; the last two arguments stay zero.
    const PortalBounds bounds(engine.file_start_sec[0] + 0.0005, engine.file_start_sec[0] + 0.0075, tone - 100e3,
                              tone + 60e3, 0, 0);
    // The bounds are requested before extract is called for those same bounds.
    assembler.request_assemble_bounds(bounds);
    ExtractedIQ iq;
    assembler.extract(bounds, iq, 10000);
    ASSERT_TRUE(iq.valid);
    NaturalAudioProc proc;
    AudioOutput out;
    // process returns an empty string on success; any other text is the reason it failed.
    ASSERT_EQ("", proc.process(iq, out));

    uint64_t frames = 0;
    {
        AudioSink sink;
        sink.reload_config((share / "audio_sink.yaml").string());
        sink.ingest(out, iq);
        ASSERT_EQ(AudioSink::DONE, sink.get_state());
        frames = sink.get_total_frames();
        // Frames are the IQ samples stretched from the 9980 Hz audible width to 48000 per second,
        // truncated to a whole frame.
        EXPECT_EQ(static_cast<uint64_t>(static_cast<double>(iq.channels[0].size()) / 9980.0 * 48000.0), frames);
        ASSERT_TRUE(play_to_end(sink));
        const PortalBounds full = sink.get_full_bounds();
        // The sink's full bounds take their time start and top frequency from the extracted
        // bounds.
        EXPECT_DOUBLE_EQ(bounds.time.min, full.time.min);
        EXPECT_DOUBLE_EQ(bounds.freq.max, full.freq.max);
    }
    // The assembler is stopped and joined before the capture is read.
    assembler.request_stop();
    assembler.join();
    const std::vector<float> captured = test::read_capture(capture);
    const auto [first, end] = test::sounding_frames(captured);
    EXPECT_EQ(frames, end - first);
    for (const size_t channel : {0u, 1u}) {
        const auto [hz, resolution] = test::peak_hz(captured, channel, first, end);
        EXPECT_NEAR(6257.5, hz, 1.01 * resolution) << channel;
    }
}

// The view covers the second quarter of the track. With n = 48096 frames, seeking puts the cursor
// at 12024 and the end at 24048.
TEST_F(AudioSinkTest, VisibleModePlaysOnlyTheViewsPartOfTheTrack) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    const ExtractedIQ iq = test::tone_iq(10000, 1e6, 100e3);
    sink.ingest(output_of(iq), iq);
    const uint64_t n = sink.get_total_frames();
    PortalBounds view = sink.get_picture().get_view_bounds();
    const double span = iq.time_max - iq.time_min;
    view.time = {iq.time_min + span / 4, iq.time_min + span / 2};
    sink.get_picture().set_view_bounds(view);
    sink.set_playback_mode(AudioSink::VISIBLE);
    // seek_audio_cursor and set_audio_end move the cursor and end frame to the view's edges in
    // Visible mode.
    sink.seek_audio_cursor();
    EXPECT_EQ(static_cast<uint64_t>(0.25 * static_cast<double>(n)), sink.get_cursor());
    sink.set_audio_end();
    EXPECT_EQ(static_cast<uint64_t>(0.5 * static_cast<double>(n)), sink.get_end_frame());
    ASSERT_TRUE(play_to_end(sink));
    EXPECT_EQ(static_cast<uint64_t>(0.25 * static_cast<double>(n)), sink.get_cursor()); // Stop goes back to the start
}

// Unlike the test above, this compares the played sound itself: the captured frames must be
// exactly the track's frames from a quarter to half of its length.
TEST_F(AudioSinkTest, ACapturedVisibleRangeHoldsExactlyThoseFrames) {
    std::vector<float> track;
    uint64_t n = 0;
    {
        AudioSink sink;
        sink.reload_config((share / "audio_sink.yaml").string());
        const ExtractedIQ iq = test::tone_iq(10000, 1e6, 100e3);
        sink.ingest(output_of(iq), iq);
        n = sink.get_total_frames();
        track = sink.track_copy();
        PortalBounds view = sink.get_picture().get_view_bounds();
        const double span = iq.time_max - iq.time_min;
        view.time = {iq.time_min + span / 4, iq.time_min + span / 2};
        sink.get_picture().set_view_bounds(view);
        sink.set_playback_mode(AudioSink::VISIBLE);
        ASSERT_TRUE(play_to_end(sink));
    }
    const std::vector<float> captured = test::read_capture(capture);
    const auto [first, end] = test::sounding_frames(captured);
    const auto from = static_cast<size_t>(0.25 * static_cast<double>(n));
    const auto to = static_cast<size_t>(0.5 * static_cast<double>(n));
    EXPECT_EQ(to - from, end - first);
    // The offsets are doubled because the track and the capture both hold two interleaved floats
    // per frame.
    EXPECT_TRUE(std::equal(track.begin() + static_cast<std::ptrdiff_t>(2 * from),
                           track.begin() + static_cast<std::ptrdiff_t>(2 * to),
                           captured.begin() + static_cast<std::ptrdiff_t>(2 * first)));
}

TEST_F(AudioSinkTest, OneChannelPlaysOnTheLeftOnly) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    test::LogCapture log({"AudioSink"});
    // A single IQ channel is ingested; the sink logs the mismatch once and still finishes.
    const ExtractedIQ iq = test::tone_iq(4000, 1e6, 50e3, 1);
    sink.ingest(output_of(iq), iq);
    ASSERT_EQ(AudioSink::DONE, sink.get_state());
    EXPECT_EQ(1, log.count("debug", "Number of channels 1 != 2"));
    const std::vector<float> track = sink.track_copy();
    float left_min = 1, left_max = -1, right_min = 1, right_max = -1;
    // The minimum and maximum are tracked separately for the even (left) and odd (right) floats of
    // each frame.
    for (size_t f = 0; f < track.size() / 2; ++f) {
        left_min = std::min(left_min, track[2 * f]);
        left_max = std::max(left_max, track[2 * f]);
        right_min = std::min(right_min, track[2 * f + 1]);
        right_max = std::max(right_max, track[2 * f + 1]);
    }
    // A range above 1.5 within [-1, 1] shows a near full-scale tone on the left.
    EXPECT_GT(left_max - left_min, 1.5f);
    EXPECT_EQ(right_min, right_max); // nothing but a constant: no sound
}

// Every IQ sample is zero, so there is no signal to scale. The track must hold exact zeros, and a
// NaN would fail ASSERT_EQ.
TEST_F(AudioSinkTest, AConstantSignalBecomesSilenceNotNaN) {
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    ExtractedIQ iq = test::tone_iq(5000, 1e6, 0.0);
    for (auto &channel : iq.channels) {
        std::fill(channel.begin(), channel.end(), std::complex<float>(0.0f, 0.0f));
    }
    sink.ingest(output_of(iq), iq);
    EXPECT_EQ(AudioSink::DONE, sink.get_state());
    const std::vector<float> track = sink.track_copy();
    ASSERT_FALSE(track.empty());
    for (const float v : track) {
        ASSERT_EQ(0.0f, v);
    }
}

// No reload_config is needed for the empty case; the error text is both logged once and kept for
// get_ingest_error.
TEST_F(AudioSinkTest, AnEmptyInputIsAnError) {
    AudioSink sink;
    test::LogCapture log({"AudioSink"});
    ExtractedIQ iq;
    sink.ingest(AudioOutput{}, iq);
    EXPECT_EQ(AudioSink::ERROR, sink.get_state());
    EXPECT_EQ("Input is empty", sink.get_ingest_error());
    EXPECT_EQ(1, log.count("error", "Input is empty"));
    // A good ingest afterwards clears the reason.
    const ExtractedIQ tone = test::tone_iq(1000, 1e6, 0.0);
    sink.ingest(output_of(tone), tone);
    EXPECT_EQ(AudioSink::DONE, sink.get_state());
    EXPECT_EQ("", sink.get_ingest_error());
}

TEST_F(AudioSinkTest, AnAudibleRangeWithoutWidthFailsTheResampling) {
    // The minimum and maximum of the audible range are set equal before the sink is built, so
    // reload_config picks up a zero-width range.
    Config::update([](ConfigStruct &c) {
        c.client_portal_audible_range_min = 500.0f;
        c.client_portal_audible_range_max = 500.0f;
    });
    AudioSink sink;
    sink.reload_config((share / "audio_sink.yaml").string());
    test::LogCapture log({"AudioSink"});
    const ExtractedIQ iq = test::tone_iq(1000, 1e6, 0.0);
    sink.ingest(output_of(iq), iq);
    EXPECT_EQ(AudioSink::ERROR, sink.get_state());
    // find returning 0 means the error text starts with this prefix; the rest of the text is
    // printed when it does not.
    EXPECT_EQ(0u, sink.get_ingest_error().find("Failed to resample to audio device rate: ")) << sink.get_ingest_error();
    EXPECT_EQ(1, log.count("error", "Failed to resample to audio device rate"));
}

// out has room for two stereo frames. A channel count of 1 and a null source must each throw.
TEST_F(AudioSinkTest, ThePlayCallbackRefusesAnythingButAStereoTrack) {
    AudioDataSource source;
    float out[4] = {};
    EXPECT_THROW(
        {
            try {
                audio_sink_data_callback(1, out, 2, &source);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("Unexpected number of channels", e.what());
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(audio_sink_data_callback(2, out, 2, nullptr), std::runtime_error);
}

// ---- settings

TEST_F(AudioSinkTest, SettingsAreSavedAndReadBack) {
    // The file is first written from the values read, then rewritten by hand with three keys to
    // check reading.
    const std::string path = (share / "com.zelvane.iq_sink.audio_sink.yaml").string();
    {
        AudioSink sink;
        sink.reload_config(path);
        sink.save_config(path);
    }
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("audible_range:"));
    EXPECT_NE(std::string::npos, text.find("cursor_color: \"#FFFFFFFF\""));
    // Each key must appear in the saved text before the one named after it.
    EXPECT_LT(text.find("audible_range"), text.find("direction"));
    EXPECT_LT(text.find("colormap"), text.find("cursor_color"));
    EXPECT_LT(text.find("cursor_linewidth"), text.find("output_dir"));

    // "#FF000080" is red with alpha 0x80. It reads back in OpenCV's blue, green, red, alpha order
    // as (0, 0, 255, 128).
    std::ofstream(path) << "cursor_color: \"#FF000080\"\ncursor_linewidth: 3\noutput_dir: " << (dir / "out").string()
                        << "\n";
    AudioSink sink;
    sink.reload_config(path);
    EXPECT_EQ(cv::Scalar(0, 0, 255, 128), sink.get_picture().get_look().cursor_color);
    EXPECT_EQ(3, sink.get_picture().get_look().cursor_linewidth);
    EXPECT_EQ((dir / "out").string(), sink.get_export().get_output_dir());
}

// A settings file that cannot be written is reported to the caller, and nothing is left half-written.
TEST_F(AudioSinkTest, ASettingsFileThatCannotBeWrittenThrows) {
    // A directory is made where a file would be written, so saving to that path must fail and
    // leave the directory in place.
    std::filesystem::create_directories(share / "a_folder");
    const struct {
        std::filesystem::path path;
        bool written;
    } cases[] = {
        {share / "saved.yaml", true},
        {share / "missing" / "saved.yaml", false},
        {share / "a_folder", false},
    };
    AudioSink sink;
    // An absent file gives the sink its defaults before the saves.
    sink.reload_config((share / "absent.yaml").string());
    for (const auto &c : cases) {
        if (c.written) {
            EXPECT_NO_THROW(sink.save_config(c.path.string())) << c.path;
            EXPECT_TRUE(std::filesystem::is_regular_file(c.path)) << c.path;
        } else {
            EXPECT_THROW(sink.save_config(c.path.string()), std::runtime_error) << c.path;
            // A failed save must leave no temporary file beside the target.
            EXPECT_FALSE(std::filesystem::exists(c.path.string() + ".tmp")) << c.path;
        }
    }
    // Saving into a missing directory must not create it.
    EXPECT_FALSE(std::filesystem::exists(share / "missing"));
    EXPECT_TRUE(std::filesystem::is_directory(share / "a_folder"));
}

TEST_F(AudioSinkTest, AFileWithoutALineWidthFallsBackToEveryDefault) {
    const std::string path = (share / "com.zelvane.iq_sink.audio_sink.yaml").string();
    // The file lacks cursor_linewidth. The whole file is then rejected with a warning, so even its
    // colour and output_dir give way to the defaults.
    std::ofstream(path) << "cursor_color: \"#00FF00\"\noutput_dir: /tmp\n";
    AudioSink sink;
    test::LogCapture log({"AudioSink"});
    sink.reload_config(path);
    EXPECT_EQ(1, log.count("warning", "Failed to reload config: "));
    EXPECT_EQ(cv::Scalar(255, 255, 255, 255), sink.get_picture().get_look().cursor_color);
    EXPECT_EQ(1, sink.get_picture().get_look().cursor_linewidth);
    // Here the default output directory equals the fixture's share directory.
    EXPECT_EQ(share.string(), sink.get_export().get_output_dir());
}

TEST_F(AudioSinkTest, AMissingFileGivesTheDefaultsAndAnInvalidColormapBecomes21) {
    // The colormap must lie in [0, 21]. The value 22 is out of range, so it is replaced by 21 with
    // a warning.
    Config::update([](ConfigStruct &c) { c.client_portal_colormap = 22; });
    AudioSink sink;
    test::LogCapture log({"AudioSink"});
    sink.reload_config((share / "absent.yaml").string());
    EXPECT_EQ(1, log.count("info", "Audio sink config file not found: "));
    EXPECT_EQ(1, log.count("warning", "Invalid colormap: 22. Must be in [0, 21]. Using 21=DEEPGREEN"));
    EXPECT_EQ(21, sink.get_picture().get_look().colormap);
}

TEST_F(AudioSinkTest, AFileThatCannotBeCheckedThrowsAndKeepsTheSettings) {
    const std::string path = (share / "com.zelvane.iq_sink.audio_sink.yaml").string();
    std::ofstream(path) << "cursor_color: \"#FF000080\"\ncursor_linewidth: 3\noutput_dir: /tmp\n";
    AudioSink sink;
    sink.reload_config(path);
    // A name longer than any file system allows: its status cannot be read, which is not the same as absent.
    const std::string unreadable = (share / std::string(300, 'a')).string();
    EXPECT_THROW(sink.reload_config(unreadable), std::filesystem::filesystem_error);
    EXPECT_EQ(cv::Scalar(0, 0, 255, 128), sink.get_picture().get_look().cursor_color);
    EXPECT_EQ(3, sink.get_picture().get_look().cursor_linewidth);
}

// No playback device: a driver that fails every open, or the dummy driver whose only device someone else holds. The
// sink still takes the data and draws its picture; its panel says that playback is unavailable and why; Play says
// why instead of doing nothing; the WebM export holds the picture at its size and the sound.
struct NoDeviceCase {
    const char *name;
    const char *driver;
    bool device_held_elsewhere;
    const char *reason;
};

class AudioSinkWithoutDeviceTest : public AudioSinkFixture, public ::testing::WithParamInterface<NoDeviceCase> {};

TEST_P(AudioSinkWithoutDeviceTest, ShowsWhyItIsSilentAndStillDrawsAndExports) {
    const NoDeviceCase &c = GetParam();
    // The driver is set before the sink is constructed, so the sink's device open uses it; the
    // variable lasts only for this test.
    test::ScopedEnv driver_env{"SDL_AUDIODRIVER", c.driver};
    std::optional<test::OtherAudioHolder> other;
    // The other holder opens the dummy driver's device before the sink tries, so the sink's open
    // fails.
    if (c.device_held_elsewhere) {
        other.emplace();
        ASSERT_TRUE(other->holds());
    }
    auto sink = std::make_unique<AudioSink>();
    sink->reload_config((share / "audio_sink.yaml").string());
    EXPECT_FALSE(sink->is_device_ok());
    EXPECT_EQ(sink->get_playback_notice(),
              std::string("Playback is unavailable: the audio playback device could not be opened (") + c.reason + ")");

    const ExtractedIQ iq = test::tone_iq(20000, 1e6, 100e3); // 96192 frames, 2.004 s
    sink->ingest(output_of(iq), iq);
    ASSERT_EQ(AudioSink::DONE, sink->get_state());
    sink->get_picture().set_content_size(300, 300, 23);
    // The picture must still be drawn with no device, at the same 300 x 138 pane as the picture
    // tests.
    ASSERT_TRUE(sink->get_picture().wait_for_picture(60000));
    EXPECT_EQ(sink->get_picture().pane_size(), cv::Size(300, 138));

    // Play refuses and keeps the open failure's reason as its play error.
    EXPECT_FALSE(sink->play());
    EXPECT_FALSE(sink->is_playing());
    EXPECT_EQ(sink->get_play_error(), c.reason);

    const auto file = dir / "silent.webm";
    sink->get_export().start(file.string());
    // The export runs in the background; it is polled until done or for up to 120 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!sink->get_export().is_done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(sink->get_export().is_done());
    EXPECT_EQ(sink->get_export().get_result(), "");
    ASSERT_TRUE(std::filesystem::exists(file));
    // The stream checks run only when read_webm returns a result.
    if (const auto webm = test::read_webm(file)) {
        EXPECT_EQ(webm->error, "");
        EXPECT_EQ(webm->video_codec, "vp9");
        EXPECT_EQ(webm->audio_codec, "opus");
        EXPECT_EQ(webm->width, 300);
        // The expected video height is twice the pane's 138.
        EXPECT_EQ(webm->height, 276);
        EXPECT_EQ(webm->video_packets, 60);
        EXPECT_EQ(webm->audio_packets, 101);
        EXPECT_NEAR(webm->duration_s, 2.0, 0.1);
    }
    // The export is stopped and the sink destroyed before the check, so no playback source may
    // remain registered.
    sink->get_export().stop();
    sink.reset();
    EXPECT_EQ(AudioPlaybackDevice::source_count(), 0u);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Drivers, AudioSinkWithoutDeviceTest,
                         ::testing::Values(NoDeviceCase{"failing_driver", "no_such_driver", false,
                                                        "Audio target 'no_such_driver' not available"},
                                           NoDeviceCase{"dummy_driver_taken", "dummy", true,
                                                        "Audio device already open"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvane
