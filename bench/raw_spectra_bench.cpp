// Throughput of the raw-reading and spectrum path (GuppiReader + GuppiToSpectrum) on 8-bit dual-polarisation raw
// files, in MB of raw input per second with 1, 2, 4 and 8 threads making each row's channels, beside a bare loop on
// one core doing the least of the same work (bare_spectra_loop.h); vs_bare is the ratio to it from the same run.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/window_functions.h"
#include "zelvane/server/level_0/dft_plan_cache.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include "bare_spectra_loop.h"
#include "process_cpu.h"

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

// Bytes per second of the bare loop at each DFT length, as measured earlier in this run.
std::map<int64_t, double> &bare_rate() {
    static std::map<int64_t, double> rates;
    return rates;
}

// The stage-1 driver's loop without gaps: read every block's channels, make rows, keep the leftovers; arg 2 is the
// number of worker threads that make a row's channels (1: all on the benchmark's thread).
void BM_ReaderAndSpectra(benchmark::State &state) {
    const int64_t nfft = state.range(0);
    const bool keep_iq = state.range(1) != 0;
    const auto workers = static_cast<size_t>(state.range(2));
    const auto pool = workers > 1 ? zelvane::make_engine_pool(workers) : nullptr;
    BenchFile &file = bench_file();
    auto logger = zelvane::get_logger("Stage1");
    int64_t rows = 0;
    // One reader for the run, rewound for every pass over the file as the stage rewinds it for every window; one
    // spectrum maker per pass as the stage makes one per window.
    zelvane::GuppiReader reader(file.path, false, false);
    auto block = reader.get_block_ptr();
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = zelvane::bench::process_cpu_seconds();
    for (auto _ : state) {
        reader.rewind();
        zelvane::GuppiToSpectrum g2s(nfft, nfft / 2, kChannels, 10, true, 0.0, 0.0, 0.0, logger, keep_iq);
        g2s.set_workers(pool);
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
    // Against the bare loop on one core, as measured earlier in this run.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = static_cast<double>(file.payload_bytes) * static_cast<double>(state.iterations()) / seconds;
    const auto bare = bare_rate().find(nfft);
    if (bare != bare_rate().end()) {
        state.counters["vs_bare"] = rate / bare->second;
    }
    // The cores the run had on average: on a busy machine the ceiling of the rate with several workers.
    state.counters["cores_used"] = (zelvane::bench::process_cpu_seconds() - cpu_started) / seconds;
}

// The least of the same work over the same int8 samples held in memory, on one core.
void BM_BareBaseline(benchmark::State &state) {
    zelvane::bench::BareSpectraLoop loop(state.range(0), kChannels, kBlocks * kSamplesPerBlock);
    int64_t rows = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rows += loop.run();
        benchmark::DoNotOptimize(loop.power());
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
    set_rate(state, loop.raw_bytes());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bare_rate()[state.range(0)] =
        static_cast<double>(loop.raw_bytes()) * static_cast<double>(state.iterations()) / seconds;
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

BENCHMARK(BM_BareBaseline)->Arg(1024)->Arg(524288)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderAndSpectra)
    ->ArgsProduct({{1024, 524288}, {0}, {1, 2, 4, 8}})
    ->Args({1024, 1, 1})
    ->Args({1024, 1, 8})
    ->ArgNames({"nfft", "iq", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ReaderOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
