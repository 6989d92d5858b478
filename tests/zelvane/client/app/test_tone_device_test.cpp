// The test tones of the audible-range settings.
#include "zelvane/client/app/test_tone_device.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

TEST(TestToneCallback, RefusesADeviceItWasNotMadeFor) {
    SineWaveform waveform;
    std::vector<float> out(16);
    struct Case {
        bool float_format;
        std::uint32_t channels;
        SineWaveform *waveform;
        const char *message;
    };
    const Case cases[] = {
        {false, 2, &waveform, "Unexpected format"},
        {true, 1, &waveform, "Unexpected number of channels"},
        {true, 2, nullptr, "Unexpected null user data"},
    };
    for (const Case &c : cases) {
        try {
            test_tone_data_callback(out.data(), 8, c.float_format, c.channels, c.waveform);
            ADD_FAILURE() << c.message << " not thrown";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TestToneCallback, FillsBothChannelsWithTheSineAndKeepsItsPhase) {
    SineWaveform waveform;
    waveform.frequency_hz = 12000.0; // a quarter turn per sample at 48 kHz
    waveform.amplitude = 0.5;
    std::vector<float> out(8 * 2);
    test_tone_data_callback(out.data(), 4, true, 2, &waveform);
    test_tone_data_callback(out.data() + 8, 4, true, 2, &waveform);
    const float expected[] = {0.0f, 0.5f, 0.0f, -0.5f, 0.0f, 0.5f, 0.0f, -0.5f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(out[2 * i], expected[i], 1e-6f) << i;
        EXPECT_EQ(out[2 * i], out[2 * i + 1]) << i;
    }
}

using AudioSinkTest = test::AudioSinkFixture;

// The Explorer plays its test tones and the sound of every open view through one device, so a driver that allows one
// open device (SDL's dummy driver) plays them all: the tone sounds while both views play their tracks to the end.
TEST_F(AudioSinkTest, TheTestToneAndTheSinksOfTwoViewsShareADriversOnlyDevice) {
    test::ScopedEnv driver_env{"SDL_AUDIODRIVER", "dummy"};
    TestToneDevice tone; // opened first, as by the Explorer's start
    AudioSink first_view;
    AudioSink second_view;
    EXPECT_TRUE(tone.is_open());
    for (AudioSink *sink : {&first_view, &second_view}) {
        EXPECT_TRUE(sink->is_device_ok());
        EXPECT_EQ(sink->get_playback_notice(), "");
        sink->reload_config((share / "audio_sink.yaml").string());
        const auto iq = test::tone_iq(2000, 1e6, 100e3); // about 0.2 s of sound
        sink->ingest(test::output_of(iq), iq);
        ASSERT_EQ(sink->get_state(), AudioSink::DONE);
    }
    ASSERT_TRUE(tone.start(440.0));
    ASSERT_TRUE(first_view.play());
    ASSERT_TRUE(second_view.play());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto at_end = [](AudioSink &sink) { return sink.get_cursor() >= sink.get_end_frame(); };
    while (!(at_end(first_view) && at_end(second_view)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(at_end(first_view));
    EXPECT_TRUE(at_end(second_view));
    EXPECT_TRUE(tone.is_playing());
    EXPECT_EQ(first_view.get_play_error(), "");
    tone.stop();
}

} // namespace
} // namespace zelvane
