// The spectrum of extracted IQ as a user gets it: tones in an Engine-made collection, extracted through the
// processing handler and written as SigMF by the file sink, read back and measured. Tones inside the band come out
// clean and at one level, tones outside it are kept out.
#include "zelvane/client/frontend/iq_proc_handler.h"

#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/frontend/iq_proc_sinks/file_sink.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include "support/engine_collection.h"
#include "support/local_published_backend.h"
#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace zelvane {
namespace {

using zelvane_plugins::IQSamples;
using zelvane_plugins::PortalBounds;

constexpr double BIN_HZ = 15625.0; // 1 MHz channels, 64-bin spectra
constexpr double HALF_BAND_HZ = 80e3;
// The band's centre, from the centre of channel 1: off the bin grid, and so placed that the band's lower part lies
// near the boundary of two tiles (at the channel centre).
constexpr double CENTRE_HZ = 100e3 + 0.3 * BIN_HZ;
// Each raw file holds one tone, at this fraction of the half band from the band's centre.
constexpr double TONES[] = {-1.5, -1.1, -0.9, -0.75, -0.6, -0.45, -0.3, -0.15, 0.0, 0.15,
                            0.3,  0.45, 0.6,  0.75,  0.9,  0.95,  1.1,  1.25,  1.5};
constexpr double AMPLITUDE = 90.0;
constexpr int64_t SETTLE_MS = 60000;

struct Made {
    test::TempDir dir;
    test::EngineCollection engine;
    test::PublishedCollection published;
};

const Made &made() {
    static Made *m = [] {
        auto *fresh = new Made;
        test::EngineCollectionSpec spec;
        spec.file_tones.clear();
        for (const double fraction : TONES) {
            spec.file_tones.push_back({{1, CENTRE_HZ + fraction * HALF_BAND_HZ, AMPLITUDE, -1, 0.0}});
        }
        spec.iq = true;
        spec.noise_rms = 1.5; // enough to dither the 8-bit samples
        fresh->engine = test::make_engine_collection(fresh->dir.path() / "made", spec);
        fresh->published = test::publish_engine_collection(fresh->engine, fresh->dir.path() / "data" / "public");
        return fresh;
    }();
    return *m;
}

// The power spectrum of x with a 4-term Blackman-Harris window (side lobes below -92 dB), in ascending frequency:
// index n/2 is frequency 0.
std::vector<double> power_spectrum(const IQSamples &x) {
    const int n = static_cast<int>(x.size());
    cv::Mat in(1, n, CV_32FC2);
    for (int k = 0; k < n; ++k) {
        const double a = 2 * std::numbers::pi * k / n;
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        in.at<std::complex<float>>(0, k) = x[static_cast<size_t>(k)] * static_cast<float>(w);
    }
    cv::Mat out;
    cv::dft(in, out, cv::DFT_COMPLEX_OUTPUT);
    std::vector<double> power(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        power[static_cast<size_t>((k + n / 2) % n)] =
            std::norm(std::complex<double>(out.at<std::complex<float>>(0, k)));
    }
    return power;
}

// A tone's power (its main lobe summed, so that it does not depend on where between two bins the tone falls), its
// frequency, and the strongest line elsewhere relative to it, in dB.
struct Line {
    double power = 0.0;
    double hz = 0.0;
    double other_db = 0.0;
    double resolution = 0.0; // Hz between two bins of the spectrum
};

Line strongest_line(const std::vector<double> &power, double rate) {
    const auto n = static_cast<int64_t>(power.size());
    const auto peak = std::max_element(power.begin(), power.end()) - power.begin();
    constexpr int64_t LOBE = 4; // the window's main lobe, bins each side
    Line line;
    line.resolution = rate / static_cast<double>(n);
    line.hz = static_cast<double>(peak - n / 2) * line.resolution;
    double other = 0.0;
    for (int64_t k = 0; k < n; ++k) {
        if (std::abs(k - peak) <= LOBE) {
            line.power += power[static_cast<size_t>(k)];
        } else if (std::abs(k - peak) > LOBE + 2) {
            other = std::max(other, power[static_cast<size_t>(k)]);
        }
    }
    line.other_db = 10 * std::log10(other / power[static_cast<size_t>(peak)]);
    return line;
}

double db(double ratio) {
    return 10 * std::log10(ratio);
}

class IQExtractionFidelityTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        test::ConfigFixture::SetUp();
        test::ensure_backend_loggers();
        test::ensure_iq_loggers();
        test::ensure_loggers(
            {"IQProcHandler", "NaturalAudioProc", "NoopFileProc", "AudioSink", "FileSink", "TickDimens", "MajorTick"});
        backend = test::open_local_backend(collection.dir.path() / "data", collection.published, "fidelity");
        handler =
            std::make_unique<IQProcHandler>(backend, backend->get_loaded_collection(collection.published.basename));
        handler->reload_config();
        file_sink = dynamic_cast<FileSink *>(handler->get_active_sink());
        ASSERT_NE(nullptr, file_sink);
        std::filesystem::create_directories(out_dir);
        file_sink->set_output_dir(out_dir.string());
        ASSERT_TRUE(file_sink->set_filetype("sigmf"));
        ASSERT_TRUE(file_sink->set_pattern("custom"));
        ASSERT_TRUE(file_sink->set_endian("little"));
    }

    // The band around the centre during raw file `file`, leaving out its first and last millisecond.
    PortalBounds band(size_t file) const {
        const double centre = collection.engine.channel_centre_hz[1] + CENTRE_HZ;
        return {collection.engine.file_start_sec[file] + 0.001,
                collection.engine.file_start_sec[file + 1] - 0.001,
                centre - HALF_BAND_HZ,
                centre + HALF_BAND_HZ,
                0,
                0};
    }

    // Extracts the band during the file of the tone at `fraction` and measures polarisation 0 of the recording.
    Line measure(double fraction) {
        const auto file = static_cast<size_t>(std::find(std::begin(TONES), std::end(TONES), fraction) - TONES);
        const std::string stem = "tone_" + std::to_string(file);
        file_sink->set_output_stem(stem);
        const PortalBounds bounds = band(file);
        handler->request_proc(bounds, "com.zelvane.iq_proc.noop_file");
        const auto status = handler->wait_until_settled(SETTLE_MS);
        EXPECT_EQ(IQProcHandler::DONE, status.state) << status.message;
        const auto meta = nlohmann::json::parse(test::read_file_bytes(out_dir / (stem + ".sigmf-meta")));
        EXPECT_EQ("cf32_le", meta["global"]["core:datatype"]);
        EXPECT_EQ(2, meta["global"]["core:num_channels"]);
        const double rate = meta["global"]["core:sample_rate"].get<double>();
        EXPECT_DOUBLE_EQ(2 * HALF_BAND_HZ, rate);
        const std::string bytes = test::read_file_bytes(out_dir / (stem + ".sigmf-data"));
        const size_t n = bytes.size() / 16;
        EXPECT_EQ(static_cast<size_t>(rate * (bounds.time.max - bounds.time.min)), n);
        IQSamples x(n);
        for (size_t k = 0; k < n; ++k) {
            std::memcpy(&x[k], bytes.data() + 16 * k, 8);
        }
        return strongest_line(power_spectrum(x), rate);
    }

    const Made &collection = made();
    test::ScopedEnv audio_driver{"SDL_AUDIODRIVER", "dummy"};
    test::ScopedCentralHashes hashes;
    std::shared_ptr<LocalBackendClient> backend;
    std::unique_ptr<IQProcHandler> handler;
    FileSink *file_sink = nullptr;
    std::filesystem::path out_dir = dir / "out";
};

TEST_F(IQExtractionFidelityTest, TonesInTheBandAreCleanAndLevelAndTonesOutsideAreKeptOut) {
    const Line reference = measure(0.0);
    struct Result {
        double fraction;
        Line line;
    };
    std::vector<Result> results;
    for (const double fraction : TONES) {
        results.push_back({fraction, measure(fraction)});
    }
    double level_min = 1e300, level_max = 0.0;
    for (const auto &[fraction, line] : results) {
        const double level = db(line.power / reference.power);
        std::printf("tone at %+.2f of the half band: level %+6.2f dB, found at %+9.1f Hz, strongest other line "
                    "%6.1f dB\n",
                    fraction, level, line.hz, line.other_db);
        if (std::abs(fraction) <= 0.75) {
            EXPECT_LT(line.other_db, -40.0) << "tone at " << fraction;
        }
        if (std::abs(fraction) <= 0.9) {
            level_min = std::min(level_min, level);
            level_max = std::max(level_max, level);
            EXPECT_NEAR(fraction * HALF_BAND_HZ, line.hz, 1.01 * line.resolution) << "tone at " << fraction;
        }
        if (std::abs(fraction) >= 1.1) {
            EXPECT_LT(level, -40.0) << "tone at " << fraction;
        }
    }
    std::printf("in-band level from %+.2f to %+.2f dB\n", level_min, level_max);
    EXPECT_LT(level_max - level_min, 1.0);
}

} // namespace
} // namespace zelvane
