// The IQ assembler over a real collection made by the Engine's stages with IQ, read through the local backend with
// digest checks: a tone extracts at its frequency, its time and with the exact length; failures are reported, never
// crashes, and an assembly never shows samples of an earlier one.
#include "zelvane/client/frontend/view/iq_assembler.h"

#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config_struct.h"

#include "support/engine_collection.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <thread>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::IQSamples;
using zelvane_plugins::PortalBounds;

constexpr double BIN_HZ = 15625.0; // 1 MHz channels, 64-bin spectra
constexpr double TONE_BINS = 5.3;  // off a bin centre, above the centre of channel 1
constexpr double BELOW_HZ = 100e3; // the request reaches this far below the tone ...
constexpr double ABOVE_HZ = 60e3;  // ... and this far above it: the tone lies 20 kHz above the request's centre
constexpr double TONE_BASEBAND_HZ = (BELOW_HZ - ABOVE_HZ) / 2;

// Two raw files without a gap; the tone sounds in one of them only, so it must stop or start where the second
// begins.
struct Made {
    test::TempDir dir;
    test::EngineCollection engine;
    test::PublishedCollection published;
};

Made *make(size_t tone_file) {
    auto *fresh = new Made;
    test::EngineCollectionSpec spec;
    spec.file_tones = {{}, {}};
    spec.file_tones[tone_file] = {{1, TONE_BINS * BIN_HZ, 30.0, -1, 0.0}};
    spec.iq = true;
    fresh->engine = test::make_engine_collection(fresh->dir.path() / "made", spec);
    fresh->published = test::publish_engine_collection(fresh->engine, fresh->dir.path() / "data" / "public");
    return fresh;
}

template <size_t ToneFile> Made &made() {
    static Made *m = make(ToneFile);
    return *m;
}

double mean_magnitude(const IQSamples &x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t k = from; k < to; ++k) {
        sum += std::abs(x[k]);
    }
    return sum / static_cast<double>(to - from);
}

// The frequency of the strongest DFT bin of x[from, to), in Hz at the given rate, and the bin width.
std::pair<double, double> peak_frequency(const IQSamples &x, size_t from, size_t to, double rate) {
    const int n = static_cast<int>(to - from);
    cv::Mat in(1, n, CV_32FC2, const_cast<std::complex<float> *>(x.data() + from));
    cv::Mat spectrum;
    cv::dft(in, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::Mat planes[2];
    cv::split(spectrum, planes);
    cv::Mat power;
    cv::magnitude(planes[0], planes[1], power);
    cv::Point at;
    cv::minMaxLoc(power, nullptr, nullptr, nullptr, &at);
    const int bin = at.x <= n / 2 ? at.x : at.x - n;
    return {bin * rate / n, rate / n};
}

template <size_t ToneFile> class IQAssemblerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_iq_loggers();
        hashes.stub->set(collection.published.basename, collection.published.zlc_hash);
        backend = test::loaded_local_backend(collection.dir.path() / "data", collection.published.basename);
        ASSERT_TRUE(backend);
        assembler = std::make_unique<IQAssembler>(backend, collection.published.basename, "proc",
                                                  std::make_shared<ConfigStruct>());
    }

    // The tone's band over [start of the collection + from, start of the second file + to).
    PortalBounds around_tone(double from, double to) const {
        const double tone = collection.engine.channel_centre_hz[1] + TONE_BINS * BIN_HZ;
        return {collection.engine.file_start_sec[0] + from,
                collection.engine.file_start_sec[1] + to,
                tone - BELOW_HZ,
                tone + ABOVE_HZ,
                0,
                0};
    }

    static bool wait_for_state(IQAssembler &a, int state) {
        for (int i = 0; i < 500 && a.get_state() != state; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return a.get_state() == state;
    }

    Made &collection = made<ToneFile>();
    test::ScopedEnv share{"ZELVANE_SHARE", (collection.dir.path() / "share").string()};
    test::ScopedCentralHashes hashes;
    std::shared_ptr<LocalBackendClient> backend;
    std::unique_ptr<IQAssembler> assembler;
};

using IQAssemblerLocalTest = IQAssemblerFixture<0>;
using IQAssemblerSecondFileTest = IQAssemblerFixture<1>;

TEST_F(IQAssemblerLocalTest, AToneExtractsAtItsFrequencyAndTimeWithTheExactLength) {
    // From 0.5 ms after the recording starts to 3 ms into the second file.
    const PortalBounds bounds = around_tone(0.0005, 0.003);
    assembler->request_assemble_bounds(bounds);
    ExtractedIQ out;
    assembler->extract(bounds, out, 10000);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(IQAssembler::DONE, assembler->get_extract_state());

    const double rate = bounds.freq.max - bounds.freq.min;
    const auto n = static_cast<size_t>(rate * (bounds.time.max - bounds.time.min));
    ASSERT_EQ(2u, out.channels.size());
    EXPECT_EQ(n, out.channels[0].size());
    EXPECT_EQ(n, out.channels[1].size());
    EXPECT_DOUBLE_EQ(rate, out.sample_rate);
    EXPECT_DOUBLE_EQ((bounds.freq.min + bounds.freq.max) / 2, out.centre_freq);
    EXPECT_EQ(PrecTime(bounds.time.min), out.start_time);
    EXPECT_DOUBLE_EQ(bounds.time.min, out.time_min);

    // Sample k lies at time_min + k / rate.
    const auto at = [&](double seconds_from_file_0) {
        return static_cast<size_t>((collection.engine.file_start_sec[0] + seconds_from_file_0 - bounds.time.min) *
                                   rate);
    };
    const double file_1 = collection.engine.file_start_sec[1] - collection.engine.file_start_sec[0];
    for (const IQSamples &x : out.channels) {
        const double tone = mean_magnitude(x, at(0.0008), at(file_1 - 0.0003));
        EXPECT_GT(tone, 20.0);
        // The tone stops where the second file begins.
        EXPECT_LT(mean_magnitude(x, at(file_1 + 0.0003), n), tone / 4);
        EXPECT_GT(mean_magnitude(x, at(file_1 - 0.0006), at(file_1 - 0.0003)), tone / 2);
        const auto [frequency, resolution] = peak_frequency(x, at(0.0008), at(file_1 - 0.0003), rate);
        EXPECT_NEAR(TONE_BASEBAND_HZ, frequency, 1.01 * resolution);
    }
}

// The second file has its own front-end setting; its tiles are found and placed at their time all the same.
TEST_F(IQAssemblerSecondFileTest, AToneOfTheSecondFileExtractsAtItsFrequencyAndTime) {
    // From 3 ms before the second file to 6 ms into it.
    const PortalBounds bounds =
        around_tone(collection.engine.file_start_sec[1] - collection.engine.file_start_sec[0] - 0.003, 0.006);
    assembler->request_assemble_bounds(bounds);
    ExtractedIQ out;
    assembler->extract(bounds, out, 10000);
    ASSERT_TRUE(out.valid);

    const double rate = bounds.freq.max - bounds.freq.min;
    const auto n = static_cast<size_t>(rate * (bounds.time.max - bounds.time.min));
    const auto at = [&](double seconds_from_file_1) {
        return static_cast<size_t>((collection.engine.file_start_sec[1] + seconds_from_file_1 - bounds.time.min) *
                                   rate);
    };
    ASSERT_EQ(2u, out.channels.size());
    for (const IQSamples &x : out.channels) {
        ASSERT_EQ(n, x.size());
        const double tone = mean_magnitude(x, at(0.0003), at(0.0057));
        EXPECT_GT(tone, 20.0);
        // Silent before the second file, sounding from its start.
        EXPECT_LT(mean_magnitude(x, 0, at(-0.0003)), tone / 4);
        EXPECT_GT(mean_magnitude(x, at(0.0003), at(0.0006)), tone / 2);
        const auto [frequency, resolution] = peak_frequency(x, at(0.0003), at(0.0057), rate);
        EXPECT_NEAR(TONE_BASEBAND_HZ, frequency, 1.01 * resolution);
    }
}

// Where the tone begins, the extracted sound rises through half its level at the second file's first sample: rows of
// spectra are placed at the time of the samples their used part holds, not half a row early.
TEST_F(IQAssemblerSecondFileTest, TheToneRisesAtItsOwnTime) {
    const PortalBounds bounds =
        around_tone(collection.engine.file_start_sec[1] - collection.engine.file_start_sec[0] - 0.003, 0.006);
    assembler->request_assemble_bounds(bounds);
    ExtractedIQ out;
    assembler->extract(bounds, out, 10000);
    ASSERT_TRUE(out.valid);
    const double rate = bounds.freq.max - bounds.freq.min;
    const auto at = [&](double seconds_from_file_1) {
        return static_cast<size_t>((collection.engine.file_start_sec[1] + seconds_from_file_1 - bounds.time.min) *
                                   rate);
    };
    for (const IQSamples &x : out.channels) {
        const double level = mean_magnitude(x, at(0.001), at(0.005));
        size_t k = at(-0.001);
        while (k < x.size() && std::abs(x[k]) < level / 2) {
            ++k;
        }
        const double crossing = (static_cast<double>(k) - 0.5) / rate + bounds.time.min;
        EXPECT_NEAR(collection.engine.file_start_sec[1], crossing, 1.0 / rate);
    }
}

TEST_F(IQAssemblerLocalTest, ARequestInsideTheLastAssemblyIsDoneWithoutAnotherAssembly) {
    test::LogCapture log({"IQAssembler_proc"});
    const PortalBounds bounds = around_tone(0.001, -0.001);
    assembler->request_assemble_bounds(bounds);
    ASSERT_TRUE(wait_for_state(*assembler, IQAssembler::DONE));
    const int assemblies = log.count("debug", "Assembling plane for bounds");
    // The worker may find the request inside its bounds at once: only where it ends holds whichever runs first.
    assembler->request_assemble_bounds(around_tone(0.002, -0.002));
    ASSERT_TRUE(wait_for_state(*assembler, IQAssembler::DONE));
    EXPECT_EQ(1, log.count("debug", "wait_for_request: Request is satisfied by current bounds"));
    EXPECT_EQ(assemblies, log.count("debug", "Assembling plane for bounds"));
}

TEST_F(IQAssemblerLocalTest, WithoutAPlaneAnExtractionTimesOutAndALaterOneIsValid) {
    test::LogCapture log({"IQAssembler_proc"});
    const PortalBounds bounds = around_tone(0.001, -0.001);
    ExtractedIQ out;
    const auto start = std::chrono::steady_clock::now();
    assembler->extract(bounds, out, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(IQAssembler::FAILED, assembler->get_extract_state());
    EXPECT_EQ(1, log.count("warning", "extract_generic: Timed out waiting for plane"));

    assembler->request_assemble_bounds(bounds);
    assembler->extract(bounds, out, 10000);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(IQAssembler::DONE, assembler->get_extract_state());
}

TEST_F(IQAssemblerLocalTest, BoundsTheAssembledPlaneDoesNotCoverOrCannotBeUsedFail) {
    test::LogCapture log({"IQAssembler_proc"});
    const PortalBounds assembled = around_tone(0.001, -0.001);
    assembler->request_assemble_bounds(assembled);
    ASSERT_TRUE(wait_for_state(*assembler, IQAssembler::DONE));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PortalBounds refused[] = {
        around_tone(0.0, 0.006), // beyond the assembled tiles
        {assembled.time.max, assembled.time.min, assembled.freq.min, assembled.freq.max, 0, 0},
        {assembled.time.min, assembled.time.max, assembled.freq.min, assembled.freq.min, 0, 0},
        {assembled.time.min, nan, assembled.freq.min, assembled.freq.max, 0, 0},
        {assembled.time.min, assembled.time.min + 1e9, assembled.freq.min, assembled.freq.max, 0, 0},
    };
    for (const auto &b : refused) {
        ExtractedIQ out;
        out.channels = {IQSamples(3)};
        assembler->extract(b, out, 2000);
        EXPECT_FALSE(out.valid) << b.to_string();
        EXPECT_EQ(IQAssembler::FAILED, assembler->get_extract_state());
        EXPECT_EQ(1u, out.channels.size()) << "nothing was allocated for " << b.to_string();
    }
    EXPECT_EQ(1, log.count("warning", "extract_generic: buffer is not for requested bounds."));
}

TEST_F(IQAssemblerLocalTest, TilesOfAForgottenCollectionAreMissingAndEarlierSamplesNeverReappear) {
    const PortalBounds first = around_tone(0.001, -0.001);
    ExtractedIQ out;
    assembler->request_assemble_bounds(first);
    ASSERT_TRUE(wait_for_state(*assembler, IQAssembler::DONE));
    assembler->extract(first, out, 10000);
    ASSERT_TRUE(out.valid);
    ASSERT_GT(mean_magnitude(out.channels[0], 0, out.channels[0].size()), 5.0);
    // A second region (the other plane), then the collection is forgotten and the first region asked again: it
    // lands in the plane that held the tone, and its tiles cannot be read any more.
    const PortalBounds second = around_tone(0.0012, -0.0008);
    assembler->request_assemble_bounds(second);
    ASSERT_TRUE(wait_for_state(*assembler, IQAssembler::DONE));
    assembler->extract(second, out, 10000);
    ASSERT_TRUE(out.valid);
    backend->forget_collection(collection.published.basename);
    assembler->request_assemble_bounds(first);
    // As the processing handler does: extract once the assembly is done.
    ASSERT_TRUE(wait_for_state(*assembler, IQAssembler::DONE));
    assembler->extract(first, out, 10000);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(IQAssembler::DONE, assembler->get_state());
    for (const IQSamples &x : out.channels) {
        EXPECT_EQ(0.0, mean_magnitude(x, 0, x.size()));
    }
}

// A waiter sleeps on the assembly and wakes when it ends, or when whoever raised its give-up flag wakes it; never
// only at its time-out.
TEST_F(IQAssemblerLocalTest, AWaiterWakesWhenTheAssemblyEndsOrItGivesUp) {
    std::atomic<bool> give_up{false};
    struct Case {
        const char *what;
        bool stop_worker_first; // then nothing ends the assembly: only the give-up can end the wait
        int state;
    } cases[] = {
        {"assembly ends", false, IQAssembler::DONE},
        {"waiter gives up", true, IQAssembler::REQUESTED},
    };
    for (const auto &c : cases) {
        if (c.stop_worker_first) {
            assembler->request_stop();
            assembler->join();
        }
        assembler->request_assemble_bounds(around_tone(0.001, -0.001));
        std::thread raiser;
        if (c.stop_worker_first) {
            raiser = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                give_up = true;
                assembler->wake_waiters();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.state, assembler->wait_for_assembly([&] { return give_up.load(); }, 60000)) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
        if (raiser.joinable()) {
            raiser.join();
        }
    }
}

TEST_F(IQAssemblerLocalTest, StopEndsTheWorkerPromptly) {
    const auto start = std::chrono::steady_clock::now();
    assembler->request_stop();
    assembler->join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    assembler.reset();
}

} // namespace
} // namespace zelvane
