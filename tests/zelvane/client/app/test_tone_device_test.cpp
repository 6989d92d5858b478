// The test tones of the audible-range settings.
#include "zelvane/client/app/test_tone_device.h"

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

} // namespace
} // namespace zelvane
