// The IQ path's two costs. Resampling: the polyphase resampler with the extraction's and the audio sink's
// parameters (L 32, 90 dB, transition 0.05: 2624 taps, 82 per phase, where the rate stays or grows; a reduction of
// the rate narrows the filter and needs as many times more taps), beside the baseline of a plain FIR that runs 2624
// taps over the input for every output sample. Extraction: 10 s of IQ (below) from a
// collection made by the Engine's stages (one 1 MHz channel with a tone, IQ tiles of 32 x 32), read through the
// local backend with digest checks, assembled and extracted; beside the baseline of reading the same tiles' bytes
// with pread. "10 s of IQ" is what the player makes of it: 99800 samples, 10 s at the audible width of 9980 Hz. The
// table at the end gives the rates and the ratio of each to its baseline.
#include <benchmark/benchmark.h>

#include "support/engine_collection.h"
#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/temp_dir.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/frontend/view/iq_assembler.h"
#include "zelvane/client/frontend/view/pfb_resampler.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/config/config_struct.h"

#include <fcntl.h>
#include <opencv2/core.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

using zelvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void quiet_loggers() {
    static const bool done = [] {
        auto names = zelvane::logger_names();
        if (std::find(names.begin(), names.end(), "Local") == names.end()) {
            zelvane::add_explorer_logger_names();
        }
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        return true;
    }();
    (void)done;
}

// Per row of the table: seconds timed and the units (samples or bytes) handled.
struct Totals {
    double seconds = 0;
    double units = 0;
};
std::map<std::string, Totals> totals;

cv::Mat noise_row(int n) {
    cv::Mat row(1, n, CV_32FC2);
    cv::randn(row, cv::Scalar::all(0), cv::Scalar::all(1));
    return row;
}

std::string fmt_name(const char *what, double in_rate, double out_rate) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %.0f -> %.0f Hz", what, in_rate, out_rate);
    return text;
}

// Arguments: input rate and output rate in Hz.
void BM_PfbResample(benchmark::State &state) {
    quiet_loggers();
    const auto in_rate = static_cast<double>(state.range(0));
    const auto out_rate = static_cast<double>(state.range(1));
    const zelvane::PfbResampler resampler(in_rate, out_rate, 0, 32, 0.5, 2, 90.0, 0.05);
    const cv::Mat input = noise_row(static_cast<int>(in_rate)); // one second
    cv::Mat output;
    double samples = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (resampler.resample(output, input, 0.0, NAN, NAN) != 0) {
            state.SkipWithError("resample failed");
            return;
        }
        benchmark::DoNotOptimize(output.data);
        auto &total = totals[fmt_name("polyphase", in_rate, out_rate)];
        total.seconds += since(start);
        total.units += output.cols;
        samples += output.cols;
    }
    state.counters["out_Msamples_per_s"] = benchmark::Counter(samples * 1e-6, benchmark::Counter::kIsRate);
}

// Baseline: the prototype's 2624 taps run directly over the input at equal rates, one output per input sample.
void BM_PlainFirBaseline(benchmark::State &state) {
    quiet_loggers();
    const auto rate = static_cast<double>(state.range(0));
    const zelvane::PfbResampler design(rate, rate, 0, 32, 0.5, 2, 90.0, 0.05);
    cv::Mat taps;
    cv::extractChannel(design.get_prototype(), taps, 0);
    const int n_taps = taps.cols;
    const cv::Mat input = noise_row(static_cast<int>(rate));
    cv::Mat output(1, input.cols, CV_32FC2);
    const auto *x = input.ptr<std::complex<float>>(0);
    const auto *t = taps.ptr<float>(0);
    auto *y = output.ptr<std::complex<float>>(0);
    const int half = n_taps / 2;
    double samples = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < input.cols; ++i) {
            const int first = std::max(0, i - half);
            const int last = std::min(input.cols, i - half + n_taps);
            float re = 0.0f;
            float im = 0.0f;
            for (int j = first; j < last; ++j) {
                const float tap = t[j - (i - half)];
                re += x[j].real() * tap;
                im += x[j].imag() * tap;
            }
            y[i] = {re, im};
        }
        benchmark::DoNotOptimize(output.data);
        auto &total = totals["baseline plain FIR, 2624 taps"];
        total.seconds += since(start);
        total.units += input.cols;
        samples += input.cols;
    }
    state.counters["out_Msamples_per_s"] = benchmark::Counter(samples * 1e-6, benchmark::Counter::kIsRate);
}

// 10 s of IQ as the player hears it: 0.5 s of a 199.6 kHz band is 99800 samples, 10 s at the default audible
// width of 9980 Hz (the unit of the duration limit).
constexpr double kSeconds = 0.5;
constexpr double kBandHz = 199.6e3;

struct BenchCollection {
    zelvane::test::TempDir dir;
    zelvane::test::EngineCollection made;
    zelvane::test::PublishedCollection published;
    std::shared_ptr<zelvane::LocalBackendClient> backend;

    BenchCollection() {
        quiet_loggers();
        zelvane::test::EngineCollectionSpec spec;
        spec.channels = 1;
        spec.iq = true;
        // One file of a little more than kSeconds at 1 MHz (1024 samples a block).
        spec.blocks_per_file = static_cast<int64_t>(kSeconds * 1e6 / 1024) + 16;
        zelvane::test::GuppiTone tone;
        tone.channel = 0;
        tone.offset_hz = 5.3 * 15625.0;
        tone.amplitude = 30.0;
        spec.file_tones = {{tone}};
        made = zelvane::test::make_engine_collection(dir / "engine", spec);
        published = zelvane::test::publish_engine_collection(made, dir / "data" / "public");
        backend = zelvane::test::open_local_backend(dir / "data", published);
        setenv("ZELVANE_SHARE", (dir.path() / "share").c_str(), 1);
    }

    // kSeconds of a kBandHz band around the tone, from the first file's front-end setting.
    PortalBounds region() const {
        const double tone = made.channel_centre_hz[0] + 5.3 * 15625.0;
        const double start = made.file_start_sec[0] + 0.001;
        return {start, start + kSeconds, tone - kBandHz / 2, tone + kBandHz / 2, 0, 0};
    }
};

BenchCollection &collection() {
    static BenchCollection bench;
    return bench;
}

// A new assembler each time (its making not timed): assemble the region, then extract it.
void BM_Extract10s(benchmark::State &state) {
    auto &bench = collection();
    const PortalBounds region = bench.region();
    auto config = std::make_shared<zelvane::ConfigStruct>();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto assembler = std::make_unique<zelvane::IQAssembler>(bench.backend, bench.published.basename,
                                                                "bench" + std::to_string(++n), config);
        zelvane_plugins::ExtractedIQ out;
        state.ResumeTiming();
        const auto start = Clock::now();
        assembler->request_assemble_bounds(region);
        assembler->extract(region, out, 600000);
        const double seconds = since(start);
        if (!out.valid) {
            state.SkipWithError("extraction failed");
            return;
        }
        auto &total = totals["extract 10 s of IQ at 9980 Hz (assemble + extract)"];
        total.seconds += seconds;
        total.units += static_cast<double>(out.channels[0].size());
        state.PauseTiming();
        assembler.reset();
        state.ResumeTiming();
    }
}

// Baseline: the bytes of the IQ tiles the extraction decodes, read with pread.
void BM_PreadBaseline(benchmark::State &state) {
    auto &bench = collection();
    const auto slices = zelvane::IQAssembler::calc_slices(
        bench.region(), *bench.backend->get_loaded_collection(bench.published.basename)->metadata);
    const auto index = bench.backend->get_iq_metadata(bench.published.basename);
    std::vector<std::shared_ptr<zelvane::IQMetadatum>> records;
    for (const auto &s : slices) {
        for (int64_t ti = s.ti_min; ti <= s.ti_max; ++ti) {
            for (int64_t fi = s.fi_min; fi <= s.fi_max; ++fi) {
                const auto found = index->find(std::make_shared<zelvane::IQMetadatum>(ti, fi, s.tz, s.fz));
                if (found != index->end()) {
                    records.push_back(*found);
                }
            }
        }
    }
    std::map<uint64_t, int> files;
    for (const auto &record : records) {
        if (files.count(record->file) == 0) {
            files[record->file] = ::open(zelvane::get_iqs_path((bench.dir / "data" / "public").string(),
                                                               bench.published.basename, record->file, false)
                                             .c_str(),
                                         O_RDONLY);
        }
    }
    std::vector<uint8_t> bytes;
    double read = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto &record : records) {
            bytes.resize(record->sizeBytes);
            if (::pread(files[record->file], bytes.data(), bytes.size(), static_cast<off_t>(record->startByte)) !=
                static_cast<ssize_t>(bytes.size())) {
                state.SkipWithError("short read");
                return;
            }
            benchmark::DoNotOptimize(bytes.data());
            read += static_cast<double>(bytes.size());
        }
        auto &total = totals["baseline pread of the same tiles"];
        total.seconds += since(start);
        total.units += static_cast<double>(records.size());
    }
    for (const auto &[k, fd] : files) {
        ::close(fd);
    }
    state.counters["tiles"] = static_cast<double>(records.size());
    state.counters["MB_per_s"] = benchmark::Counter(read * 1e-6, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_PfbResample)
    ->Args({160000, 160000})
    ->Args({9980, 48000})
    ->Args({1000000, 48000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainFirBaseline)->Arg(160000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Extract10s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto rate = [](const char *name) {
        const auto found = totals.find(name);
        return found == totals.end() ? 0.0 : found->second.units / found->second.seconds;
    };
    const double fir = rate("baseline plain FIR, 2624 taps");
    std::printf("\n%-44s %14s %10s\n", "resampling", "Msamples/s", "vs FIR");
    for (const auto &[name, total] : totals) {
        if (name.rfind("polyphase", 0) == 0 || name.rfind("baseline plain", 0) == 0) {
            const double r = total.units / total.seconds;
            std::printf("%-44s %14.2f %10.2f\n", name.c_str(), r * 1e-6, fir > 0 ? r / fir : 0.0);
        }
    }
    const auto extract = totals.find("extract 10 s of IQ at 9980 Hz (assemble + extract)");
    const auto pread = totals.find("baseline pread of the same tiles");
    if (extract != totals.end() && pread != totals.end()) {
        const double extract_ms = 1e3 * extract->second.seconds / 3;
        const double pread_ms = 1e3 * pread->second.seconds / 3;
        std::printf("\n%-44s %14s %10s\n", "0.5 s x 199.6 kHz = 10 s at 9980 Hz", "ms", "vs pread");
        std::printf("%-44s %14.1f %10.2f\n", extract->first.c_str(), extract_ms, extract_ms / pread_ms);
        std::printf("%-44s %14.1f %10.2f\n", pread->first.c_str(), pread_ms, 1.0);
    }
    return 0;
}
