// The IQ extracted from a real collection keeps to its band: a strong tone anywhere outside it stays at least 40 dB
// down, however far away, and a tone inside it keeps the amplitude it had in the raw samples.
#include "zelvane/client/frontend/view/iq_assembler.h"

#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/common/config/config_struct.h"

#include "support/engine_collection.h"
#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace zelvane {
namespace {

using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::IQSamples;
using zelvane_plugins::PortalBounds;

constexpr double BIN_HZ = 15625.0; // 1 MHz channels, 64-bin spectra
// A tone in each of channels 1 and 2, off a bin centre. The extraction selects bins in groups of four, so where a
// selection ends next to a tone depends on the tone's place within its group: these two lie just beyond the end of a
// group (channel 1, for bands below it) and just before the start of one (channel 2, for bands above it), so that
// some selections end with the tone's skirt strong in their last bins.
constexpr double TONE_BINS[] = {0.0, 4.3, 2.7};
constexpr double AMPLITUDE = 100.0; // in 8-bit counts, with the collection's noise of 3 counts rms
constexpr double WIDTHS_HZ[] = {40e3, 100e3};

// One raw file of 24 blocks (24.6 ms) holding the tones from start to end.
struct Made {
    test::TempDir dir;
    test::EngineCollection engine;
    test::PublishedCollection published;
};

Made &made() {
    static Made *m = [] {
        auto *fresh = new Made;
        test::EngineCollectionSpec spec;
        spec.file_tones = {
            {{1, TONE_BINS[1] * BIN_HZ, AMPLITUDE, -1, 0.0}, {2, TONE_BINS[2] * BIN_HZ, AMPLITUDE, -1, 0.0}}};
        spec.blocks_per_file = 24;
        spec.iq = true;
        fresh->engine = test::make_engine_collection(fresh->dir.path() / "made", spec);
        fresh->published = test::publish_engine_collection(fresh->engine, fresh->dir.path() / "data" / "public");
        return fresh;
    }();
    return *m;
}

// The largest line of x in units of the raw amplitude, in dB: a Hann-windowed DFT scaled so that a tone of amplitude
// a reads a.
double strongest_line_db(const IQSamples &x) {
    const int n = static_cast<int>(x.size());
    cv::Mat in(1, n, CV_32FC2);
    double window_sum = 0.0;
    for (int k = 0; k < n; ++k) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n);
        window_sum += h;
        in.at<cv::Vec2f>(0, k) = {static_cast<float>(x[k].real() * h), static_cast<float>(x[k].imag() * h)};
    }
    cv::Mat spectrum;
    cv::dft(in, spectrum, cv::DFT_COMPLEX_OUTPUT);
    double strongest = 0.0;
    for (int k = 0; k < n; ++k) {
        const cv::Vec2f v = spectrum.at<cv::Vec2f>(0, k);
        strongest = std::max(strongest, std::hypot(v[0], v[1]) / window_sum);
    }
    return 20.0 * std::log10(strongest / AMPLITUDE);
}

class ToneOutsideTheBandTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_iq_loggers();
        hashes.stub->set(collection.published.basename, collection.published.zlc_hash);
        backend = test::loaded_local_backend(collection.dir.path() / "data", collection.published.basename);
        ASSERT_TRUE(backend);
        assembler = std::make_unique<IQAssembler>(backend, collection.published.basename, "proc",
                                                  std::make_shared<ConfigStruct>());
    }

    double tone_hz(size_t channel) const {
        return collection.engine.channel_centre_hz[channel] + TONE_BINS[channel] * BIN_HZ;
    }

    // The band [low, high] over the file but its first and last 3 ms, extracted as the processing handler does.
    ExtractedIQ extract(double low, double high) {
        const PortalBounds bounds(collection.engine.file_start_sec[0] + 0.003,
                                  collection.engine.file_start_sec[1] - 0.003, low, high, 0, 0);
        assembler->request_assemble_bounds(bounds);
        EXPECT_EQ(IQAssembler::DONE, assembler->wait_for_assembly([] { return false; }, 20000));
        ExtractedIQ out;
        assembler->extract(bounds, out, 10000);
        EXPECT_TRUE(out.valid) << bounds.to_string();
        return out;
    }

    Made &collection = made();
    test::ScopedEnv share{"ZELVANE_SHARE", (collection.dir.path() / "share").string()};
    test::ScopedCentralHashes hashes;
    std::shared_ptr<LocalBackendClient> backend;
    std::unique_ptr<IQAssembler> assembler;
};

// From just past the band's edge out to 300 kHz (19 bins, several band widths) on either side, in steps shorter than
// a bin, so that the tone passes every place relative to the bins the extraction selects. Before rows were joined by
// overlap-add, a tone a few bins beyond the selection came in as a comb of lines at the row rate, 27 dB down.
TEST_F(ToneOutsideTheBandTest, IsAtLeast40DbDownAtAnyDistance) {
    std::vector<double> gaps_hz = {0.1, 0.25};
    for (double gap = 20e3; gap <= 300e3; gap += 10e3) {
        gaps_hz.push_back(gap);
    }
    for (const double width : WIDTHS_HZ) {
        for (const double gap : gaps_hz) {
            const double g = gap < 1.0 ? gap * width : gap;
            // 1: the band below the tone of channel 1; -1: above the tone of channel 2.
            for (const int side : {1, -1}) {
                const double near_edge = tone_hz(side > 0 ? 1 : 2) - side * g;
                const double low = side > 0 ? near_edge - width : near_edge;
                const ExtractedIQ out = extract(low, low + width);
                if (!out.valid) {
                    continue;
                }
                EXPECT_LT(strongest_line_db(out.channels[0]), -40.0)
                    << "band " << width << " Hz, tone " << side * g << " Hz beyond its edge";
            }
        }
    }
}

// The export carries the raw samples' scale: a tone of amplitude 100 counts reads 100 in the band around it.
TEST_F(ToneOutsideTheBandTest, AToneInsideTheBandKeepsItsRawAmplitude) {
    for (const double width : WIDTHS_HZ) {
        // The tone a tenth of the band off its centre.
        const double low = tone_hz(1) - 0.4 * width;
        const ExtractedIQ out = extract(low, low + width);
        ASSERT_TRUE(out.valid);
        for (const IQSamples &x : out.channels) {
            double sum = 0.0;
            for (const auto &v : x) {
                sum += std::abs(v);
            }
            EXPECT_NEAR(AMPLITUDE, sum / static_cast<double>(x.size()), 0.05 * AMPLITUDE) << "band " << width << " Hz";
        }
    }
}

} // namespace
} // namespace zelvane
