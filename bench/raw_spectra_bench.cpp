// Throughput of the raw-reading and spectrum path (GuppiReader + GuppiToSpectrum) on 8-bit dual-polarisation raw
// files, in MB of raw input per second on one core, beside a bare loop doing the least of the same work: int8
// samples, Hann window, the same OpenCV DFT, Stokes I and dB over rows half a DFT apart, with no reader, no
// channel reordering and no batches.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/window_functions.h"
#include "zelvane/server/level_0/dft_plan_cache.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"

namespace {

using zelvane::test::SyntheticGuppiConfig;
using zelvane::test::SyntheticGuppiWriter;

constexpr int64_t kChannels = 4;
constexpr int64_t kSamplesPerBlock = 1 << 20; // 16 MB blocks
constexpr int64_t kBlocks = 4;                // 64 MB of samples per pass over the file

SyntheticGuppiConfig bench_config() {
    SyntheticGuppiConfig config;
    config.nchan = kChannels;
    config.samples_per_block = kSamplesPerBlock;
    config.tones = {{1, 123e3, 30.0, -1, 0.0}};
    config.noise_rms = 8.0;
    return config;
}

// One raw file shared by every benchmark, written once.
struct BenchFile {
    zelvane::test::TempDir dir;
    std::string path;
    int64_t payload_bytes = 0;

    BenchFile() {
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        SyntheticGuppiWriter writer(bench_config());
        path = (dir / "bench.raw").string();
        writer.write_file(path, writer.contiguous_blocks(0, kBlocks));
        payload_bytes = kBlocks * writer.block_bytes();
    }
};

BenchFile &bench_file() {
    static BenchFile file;
    return file;
}

void set_rate(benchmark::State &state, int64_t bytes_per_iteration) {
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) * 1e-6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// The stage-1 driver's loop without gaps: read every block's channels, make rows, keep the leftovers.
void BM_ReaderAndSpectra(benchmark::State &state) {
    const int64_t nfft = state.range(0);
    const bool keep_iq = state.range(1) != 0;
    BenchFile &file = bench_file();
    auto logger = zelvane::get_logger("Stage1");
    int64_t rows = 0;
    // One reader for the run, rewound for every pass over the file as the stage rewinds it for every window; one
    // spectrum maker per pass as the stage makes one per window.
    zelvane::GuppiReader reader(file.path, false, false);
    auto block = reader.get_block_ptr();
    for (auto _ : state) {
        reader.rewind();
        zelvane::GuppiToSpectrum g2s(nfft, nfft / 2, kChannels, 10, true, 0.0, 0.0, 0.0, logger, keep_iq);
        while (reader.advance_block(true, 0, kChannels)) {
            g2s.load_block(block);
            int64_t position = 0;
            const int64_t samples = block->header.samples_per_channel;
            while (position + g2s.fftSampNeeded <= samples) {
                bool full = false;
                g2s.fft_row(position, full);
                ++rows;
            }
            if (samples > position) {
                g2s.keep_leftover(position, std::min(samples - position, nfft - g2s.fftSamp));
            }
        }
        benchmark::DoNotOptimize(g2s.spec_rows.data);
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
    set_rate(state, file.payload_bytes);
}

// The least of the same work over the same int8 samples held in memory.
void BM_BareBaseline(benchmark::State &state) {
    const int64_t nfft = state.range(0);
    const int64_t half = nfft / 2;
    const int64_t total = kBlocks * kSamplesPerBlock;
    // Channel-major int8 samples, [channel][time][pol][re, im], one long block.
    std::vector<int8_t> raw(static_cast<size_t>(kChannels * total * 4));
    uint32_t x = 12345;
    for (auto &v : raw) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int8_t>((x >> 24) % 33) - 16;
    }
    const cv::Mat window = zelvane::make_window(nfft, 1, zelvane::WindowType::HANN, false);
    const float *w = window.ptr<float>(0);
    cv::Mat input(static_cast<int>(kChannels), static_cast<int>(nfft), CV_32FC2);
    cv::Mat output(static_cast<int>(kChannels), static_cast<int>(nfft), CV_32FC2);
    std::vector<float> power(static_cast<size_t>(kChannels * nfft));
    zelvane::DftPlanCache plans;
    const auto plan = plans.get_plan({static_cast<int>(nfft), static_cast<int>(kChannels), CV_32F, 2, 2,
                                      cv::DFT_ROWS | cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT, 0});
    const float db = 10.0f / std::log(10.0f);
    int64_t rows = 0;
    for (auto _ : state) {
        for (int64_t start = 0; start + nfft <= total; start += half) {
            for (int pol = 0; pol < 2; ++pol) {
                for (int64_t c = 0; c < kChannels; ++c) {
                    const int8_t *s = raw.data() + ((c * total + start) * 2 + pol) * 2;
                    float *in = input.ptr<float>(static_cast<int>(c));
                    for (int64_t j = 0; j < nfft; ++j) {
                        in[2 * j] = static_cast<float>(s[4 * j]) * w[2 * j];
                        in[2 * j + 1] = static_cast<float>(s[4 * j + 1]) * w[2 * j];
                    }
                }
                zelvane::applyPlan(plan, input, &output);
                for (int64_t c = 0; c < kChannels; ++c) {
                    const float *bins = output.ptr<float>(static_cast<int>(c));
                    float *p = power.data() + c * nfft;
                    for (int64_t k = 0; k < nfft; ++k) {
                        const float v = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
                        p[k] = pol == 0 ? v : p[k] + v + 1e-10f;
                    }
                }
            }
            cv::hal::log32f(power.data(), power.data(), static_cast<int>(power.size()));
            for (auto &v : power) {
                v *= db;
            }
            benchmark::DoNotOptimize(power.data());
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
    set_rate(state, kChannels * total * 4);
}

// The reader alone: header parsing, reads from the page cache and the int8-to-float decoding.
void BM_ReaderOnly(benchmark::State &state) {
    BenchFile &file = bench_file();
    zelvane::GuppiReader reader(file.path, false, false);
    for (auto _ : state) {
        reader.rewind();
        while (reader.advance_block(true, 0, kChannels)) {
        }
    }
    set_rate(state, file.payload_bytes);
}

} // namespace

BENCHMARK(BM_BareBaseline)->Arg(1024)->Arg(524288)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderAndSpectra)
    ->Args({1024, 0})
    ->Args({524288, 0})
    ->Args({1024, 1})
    ->ArgNames({"nfft", "iq"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReaderOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
