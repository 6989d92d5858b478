// Stage one end to end with 1, 2, 4 and 8 worker threads: synthetic 8-bit raw files (two files with a time gap between
// them and two more) become fragmented level-0 tiles of 512 x 512 pixels. At nfft 1024 about 512 MiB of 64 channels of
// 2.9 MHz, without and with IQ tiles; at nfft 524288 (the Engine's resolution of about 5.6 Hz) 128 MiB of 8 channels
// with 32 bins a pixel, without IQ (IQ tiles take one pixel per bin, so a window of them would not hold one channel),
// in windows of all eight channels and, with a small budget ("narrow"), of less than two (which take two or three).
// Reports MB of raw input per second and x_1_worker, the ratio to the 1-worker run of the same case in this run; the
// peak resident memory against the memory budget; each step's share of the stage thread's time (the "%" columns;
// encoding there is the wait for the encoding workers, or for their quantising of a row written beside the stage;
// reading the wait for the block read ahead, mostly the first blocks of a run, whose buffers are new) and the
// workers' CPU seconds of encoding and record digests, and of reading ahead.
// The baselines in the same program: the raw reader alone over the same files, the bare spectrum loop on one core
// (bare_spectra_loop.h) over the same number of channels, and that loop on 1, 2, 4 and 8 threads at once, which is the
// ceiling of the stage's scaling on the machine as loaded during the run, and beside it the same loop with FFTW's DFT
// as the machine's reference. The table at the end sets each stage run against the bare loop on as many threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/guppi_block.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tiler0.h"

#include "bare_fftw_loop.h"
#include "bare_spectra_loop.h"
#include "process_cpu.h"

namespace {

namespace fs = std::filesystem;
using zelvane::Stage1Step;
using zelvane::Stage1StepTimer;

constexpr double kChannelMHz = 2.9296875;
constexpr int64_t kTile = 512;
constexpr int64_t kFiles = 4;

// One set of raw files and the collection made of it.
struct Case {
    int64_t nfft;
    int64_t channels;
    int64_t samples_per_block;
    int64_t blocks_per_file;
    int64_t bins_per_pixel;
    int64_t
        rows_per_pixel_row; // spectrum rows per pixel row of a tile (or, when negative, pixel rows per spectrum row)
    float budget_gb;
};

// 1 GB at nfft 1024: one window over the band's 128 tile columns without IQ; with IQ, tiles of 22 bytes per pixel and
// the blocks and buffers of the window's channels make two windows of it. At nfft 524288 a channel's batch buffers
// take about 100 MB, so 1.5 GB holds the band's eight channels in one window.
const Case kCases[] = {
    {1024, 64, 131072, 4, 1, 1, 1.0f},     // 32 MiB blocks
    {524288, 8, 131072, 8, 32, -32, 1.5f}, // 4 MiB blocks: 4 rows a file
};

const Case &case_of(int64_t nfft) {
    return nfft == kCases[0].nfft ? kCases[0] : kCases[1];
}

zelvane::test::SyntheticGuppiConfig bench_config(const Case &c) {
    zelvane::test::SyntheticGuppiConfig config;
    config.nchan = c.channels;
    config.chan_bw_mhz = kChannelMHz;
    config.obsfreq_mhz = 1500.0;
    config.samples_per_block = c.samples_per_block;
    config.tones = {{c.channels / 6, 250e3, 20.0, -1, 0.0}, {c.channels * 2 / 3, -600e3, 12.0, 0, 0.0}};
    config.noise_rms = 6.0;
    return config;
}

// The raw files of a case, written once into a folder that outlives the program (they take a while to make).
struct BenchFiles {
    fs::path dir;
    std::vector<std::string> names;
    int64_t bytes = 0;

    explicit BenchFiles(const Case &c) {
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        const zelvane::test::SyntheticGuppiWriter writer(bench_config(c));
        dir = fs::temp_directory_path() / ("zelvane_stage1_bench_" + std::to_string(c.nfft));
        fs::create_directories(dir);
        const int64_t gap = 3 * c.samples_per_block / 2; // between the second and third file
        std::vector<std::thread> makers;
        for (int64_t f = 0; f < kFiles; ++f) {
            const std::string name = "bench." + std::to_string(f) + ".raw";
            names.push_back(name);
            const int64_t first = f * c.blocks_per_file * c.samples_per_block + (f >= 2 ? gap : 0);
            const int64_t size =
                c.blocks_per_file * (writer.block_bytes() + static_cast<int64_t>(writer.header_bytes(0).size()));
            bytes += size;
            const fs::path path = dir / name;
            if (fs::exists(path) && static_cast<int64_t>(fs::file_size(path)) == size) {
                continue;
            }
            const int64_t blocks = c.blocks_per_file;
            makers.emplace_back(
                [&writer, path, first, blocks] { writer.write_file(path, writer.contiguous_blocks(first, blocks)); });
        }
        for (auto &maker : makers) {
            maker.join();
        }
    }
};

BenchFiles &bench_files(int64_t nfft) {
    static std::map<int64_t, std::unique_ptr<BenchFiles>> files;
    auto &set = files[nfft];
    if (!set) {
        set = std::make_unique<BenchFiles>(case_of(nfft));
    }
    return *set;
}

std::shared_ptr<zelvane::ZLCMetadata> make_collection(const Case &c, bool iq) {
    std::vector<zelvane::IQFile> iq_files;
    for (const auto &name : bench_files(c.nfft).names) {
        iq_files.push_back({name, "00000000000000000000000000000000"});
    }
    const double bin_hz = kChannelMHz * 1e6 / static_cast<double>(c.nfft);
    const double row_sec = static_cast<double>(c.nfft / 2) / (kChannelMHz * 1e6);
    const double pixel_sec =
        c.rows_per_pixel_row > 0 ? row_sec * c.rows_per_pixel_row : row_sec / -c.rows_per_pixel_row;
    auto collection =
        zelvane::make_zlc_metadata(iq_files, iq, false, false, 0, c.nfft, c.nfft / 2, zelvane::TileSize{kTile, kTile},
                                   kTile * bin_hz * c.bins_per_pixel, kTile * pixel_sec);
    collection->uuid = "01234567-89ab-cdef-0123-456789abcdef";
    for (size_t i = 0; i < collection->encryption_key.size(); ++i) {
        collection->encryption_key[i] = static_cast<uint8_t>(i + 1);
    }
    return collection;
}

// Peak resident memory since the last reset, in MiB like the budget beside it.
double peak_rss_mib() {
    return zelvane::test::peak_rss_mb() * 1e6 / (1024.0 * 1024.0);
}

void set_rate(benchmark::State &state, int64_t bytes) {
    state.counters["raw_MB_per_s"] =
        benchmark::Counter(static_cast<double>(bytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// MB per second of the 1-worker run of each case (nfft, IQ, narrow windows), as measured earlier in this run.
std::map<std::tuple<int64_t, bool, bool>, double> &one_worker_rate() {
    static std::map<std::tuple<int64_t, bool, bool>, double> rates;
    return rates;
}

// MB per second of every run, for the table at the end: the stage by (nfft, IQ, narrow, threads), and the bare
// loops by (DFT, nfft, threads).
std::map<std::tuple<int64_t, bool, bool, int64_t>, double> &stage_rates() {
    static std::map<std::tuple<int64_t, bool, bool, int64_t>, double> rates;
    return rates;
}
std::map<std::tuple<std::string, int64_t, int64_t>, double> &bare_rates() {
    static std::map<std::tuple<std::string, int64_t, int64_t>, double> rates;
    return rates;
}

// At nfft 524288, a budget whose windows are narrower than two of the eight channels (and take two or three of them):
// most of a row's DFTs then come from few channels.
constexpr float kNarrowBudgetGB = 0.5f;

// The whole stage over the files into a fresh preparation folder; args: nfft, IQ tiles too, worker threads, narrow
// windows (1: kNarrowBudgetGB instead of the case's budget).
void BM_Stage1(benchmark::State &state) {
    const Case &c = case_of(state.range(0));
    const bool iq = state.range(1) != 0;
    const auto workers = static_cast<size_t>(state.range(2));
    const bool narrow = state.range(3) != 0;
    const float budget_gb = narrow ? kNarrowBudgetGB : c.budget_gb;
    BenchFiles &files = bench_files(c.nfft);
    const fs::path prep = files.dir / (iq ? "prep_iq" : "prep");
    Stage1StepTimer::enable(true);
    Stage1StepTimer::reset();
    double peak = 0.0;
    double start = 0.0;
    uint64_t windows = 0;
    double seconds = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(prep);
        zelvane::test::reset_peak_rss();
        start = peak_rss_mib();
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const double cpu_started = zelvane::bench::process_cpu_seconds();
        {
            zelvane::StageProgress progress;
            zelvane::Tiler0 tiler(files.dir.string(), prep.string(), make_collection(c, iq), false, budget_gb, workers);
            tiler.run(&progress);
            windows = tiler.active_tiles();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cpu += zelvane::bench::process_cpu_seconds() - cpu_started;
        peak = std::max(peak, peak_rss_mib());
    }
    Stage1StepTimer::enable(false);
    set_rate(state, files.bytes);
    const double rate = static_cast<double>(files.bytes) * static_cast<double>(state.iterations()) / seconds * 1e-6;
    if (workers == 1) {
        one_worker_rate()[{c.nfft, iq, narrow}] = rate;
    }
    if (const auto one = one_worker_rate().find({c.nfft, iq, narrow}); one != one_worker_rate().end()) {
        state.counters["x_1_worker"] = rate / one->second;
    }
    stage_rates()[{c.nfft, iq, narrow, static_cast<int64_t>(workers)}] = rate;
    // The cores the run had on average: the ceiling of x_1_worker on a busy machine.
    state.counters["cores_used"] = cpu / seconds;
    double total = 0.0;
    for (size_t s = 0; s < static_cast<size_t>(Stage1Step::COUNT); ++s) {
        total += static_cast<double>(Stage1StepTimer::total_ns(static_cast<Stage1Step>(s)));
    }
    for (size_t s = 0; s < static_cast<size_t>(Stage1Step::COUNT); ++s) {
        state.counters[std::string("%") + zelvane::STAGE1_STEP_NAMES[s]] =
            100.0 * static_cast<double>(Stage1StepTimer::total_ns(static_cast<Stage1Step>(s))) / total;
    }
    const auto ns = [](Stage1Step step) { return static_cast<double>(Stage1StepTimer::total_ns(step)); };
    state.counters["after_spectra_vs_spectra"] =
        (ns(Stage1Step::GRIDDING) + ns(Stage1Step::ENCODING) + ns(Stage1Step::HASHING) + ns(Stage1Step::WRITING)) /
        ns(Stage1Step::SPECTRA);
    // Worker threads' CPU seconds in the steps they take over: it overlaps the stage's own time above.
    state.counters["workers_encoding_s"] =
        static_cast<double>(Stage1StepTimer::worker_total_ns(Stage1Step::ENCODING)) * 1e-9;
    state.counters["workers_hashing_s"] =
        static_cast<double>(Stage1StepTimer::worker_total_ns(Stage1Step::HASHING)) * 1e-9;
    // The next block read ahead beside the stage's thread: %reading is then only the wait for it.
    state.counters["ahead_reading_s"] =
        static_cast<double>(Stage1StepTimer::worker_total_ns(Stage1Step::READING)) * 1e-9;
    state.counters["peak_MB"] = peak;
    // Resident when the run began: what earlier runs left allocated to the process counts in the peak too.
    state.counters["start_MB"] = start;
    state.counters["budget_MB"] = budget_gb * 1e9 / (1024.0 * 1024.0);
    state.counters["peak_vs_budget"] = peak / (budget_gb * 1e9 / (1024.0 * 1024.0));
    state.counters["tiles_per_window"] = static_cast<double>(windows);
    // The files the stage leaves: the size the tiles' encoding gives.
    state.counters["files_MB"] = static_cast<double>(zelvane::test::folder_size(prep)) / 1e6;
    fs::remove_all(prep);
}
BENCHMARK(BM_Stage1)
    ->ArgsProduct({{1024}, {0, 1}, {1, 2, 4, 8}, {0}})
    ->ArgsProduct({{524288}, {0}, {1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"nfft", "iq", "workers", "narrow"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Baseline: the raw reader alone over every file, all channels decoded.
void BM_ReadOnly(benchmark::State &state) {
    BenchFiles &files = bench_files(state.range(0));
    std::vector<std::string> paths;
    for (const auto &name : files.names) {
        paths.push_back((files.dir / name).string());
    }
    for (auto _ : state) {
        zelvane::GuppiReader reader(paths, false, false);
        int64_t blocks = 0;
        while (reader.advance_block(true, 0, 0)) {
            ++blocks;
        }
        benchmark::DoNotOptimize(blocks);
    }
    set_rate(state, files.bytes);
}
BENCHMARK(BM_ReadOnly)->Arg(1024)->Arg(524288)->ArgName("nfft")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Baseline: the bare spectrum loop on one core over 64 MiB of samples of the case's channels held in memory.
void BM_BareSpectra(benchmark::State &state) {
    const Case &c = case_of(state.range(0));
    zelvane::bench::BareSpectraLoop loop(c.nfft, c.channels, (int64_t{64} << 20) / (4 * c.channels));
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop.run());
    }
    set_rate(state, loop.raw_bytes());
}
BENCHMARK(BM_BareSpectra)
    ->Arg(1024)
    ->Arg(524288)
    ->ArgName("nfft")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The ceiling of the stage's scaling on this machine as it is loaded now: 1, 2, 4 and 8 threads each running its own
// bare spectrum loop (32 MiB of samples of the case's channels), nothing shared. Reports the MB/s of all threads and
// x_1_thread, the ratio to the 1-thread run of the same DFT size in this run; x_1_worker of the stage over this is
// how much of what the machine gives the stage takes.
template <typename Loop> void bare_threads(benchmark::State &state, const std::string &dft) {
    const Case &c = case_of(state.range(0));
    const auto threads = static_cast<size_t>(state.range(1));
    std::vector<std::unique_ptr<Loop>> loops;
    for (size_t t = 0; t < threads; ++t) {
        loops.push_back(std::make_unique<Loop>(c.nfft, c.channels, (int64_t{32} << 20) / (4 * c.channels)));
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> running;
        for (auto &loop : loops) {
            running.emplace_back([&loop] { benchmark::DoNotOptimize(loop->run()); });
        }
        for (auto &thread : running) {
            thread.join();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    const auto bytes = static_cast<int64_t>(threads) * loops.front()->raw_bytes();
    set_rate(state, bytes);
    const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds * 1e-6;
    bare_rates()[{dft, c.nfft, static_cast<int64_t>(threads)}] = rate;
    if (const auto one = bare_rates().find({dft, c.nfft, 1}); one != bare_rates().end()) {
        state.counters["x_1_thread"] = rate / one->second;
    }
}

void BM_BareSpectraThreads(benchmark::State &state) {
    bare_threads<zelvane::bench::BareSpectraLoop>(state, "opencv");
}
BENCHMARK(BM_BareSpectraThreads)
    ->ArgsProduct({{1024, 524288}, {1, 2, 4, 8}})
    ->ArgNames({"nfft", "threads"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The machine's reference: the same bare loop with FFTW's DFT (measured plans), on 1, 2, 4 and 8 threads.
void BM_BareFftwThreads(benchmark::State &state) {
    bare_threads<zelvane::bench::BareFftwLoop>(state, "fftw");
}
BENCHMARK(BM_BareFftwThreads)
    ->ArgsProduct({{1024, 524288}, {1, 2, 4, 8}})
    ->ArgNames({"nfft", "threads"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The spectrum maker alone, as the stage drives it over the case's blocks (one decoded block in memory, loaded again
// and again, rows across blocks through leftovers) until 32 MiB of samples are made (the bare loops' amount): its
// share of the stage's work without reading, gridding or encoding. Args: nfft, IQ rows too, threads of work, channels
// (0: the case's; 1 or 2: a narrow window's). spectra/bare is the ratio to the bare loop on as many threads, measured
// earlier in this run.
void BM_SpectraOnly(benchmark::State &state) {
    const Case &c = case_of(state.range(0));
    const bool iq = state.range(1) != 0;
    const auto workers = static_cast<size_t>(state.range(2));
    const int64_t channels = state.range(3) > 0 ? state.range(3) : c.channels;
    const int64_t samples = c.samples_per_block;
    const int64_t blocks = std::max<int64_t>(1, (int64_t{32} << 20) / (4 * channels * samples));
    zelvane::test::ensure_engine_loggers();
    zelvane::set_sink_level(0, 6);
    auto block = std::make_shared<zelvane::GuppiBlock>();
    block->shape = {channels, samples, 2};
    const std::vector<int8_t> raw = zelvane::bench::synthetic_raw(channels, samples);
    block->data.resize(raw.size() / 2);
    for (size_t i = 0; i < block->data.size(); ++i) {
        block->data[i] = {static_cast<float>(raw[2 * i]), static_cast<float>(raw[2 * i + 1])};
    }
    block->header.sample_rate = kChannelMHz * 1e6;
    block->header.samples_per_channel = samples;
    block->header.block_samples_per_channel = samples;
    const auto pool = zelvane::make_engine_pool(workers);
    double seconds = 0.0;
    for (auto _ : state) {
        zelvane::GuppiToSpectrum g2s(c.nfft, c.nfft / 2, channels, 10, true, 0.0, 0.0, 0.0,
                                     zelvane::get_logger("Stage1"), iq, pool);
        const auto started = std::chrono::steady_clock::now();
        for (int64_t b = 0; b < blocks; ++b) {
            g2s.load_block(block);
            int64_t position = 0;
            bool full = false;
            while (position + g2s.fftSampNeeded <= samples) {
                g2s.fft_row(position, full);
            }
            g2s.keep_leftover(position, std::min(samples - position, c.nfft - g2s.fftSamp));
        }
        g2s.make_held_rows();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    const int64_t bytes = channels * samples * blocks * 4;
    const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds * 1e-6;
    state.counters["raw_MB_per_s"] = rate;
    if (const auto bare = bare_rates().find({"opencv", c.nfft, static_cast<int64_t>(workers)});
        bare != bare_rates().end()) {
        state.counters["spectra/bare"] = rate / bare->second;
    }
}
BENCHMARK(BM_SpectraOnly)
    ->ArgsProduct({{1024}, {0, 1}, {1, 8}, {0}})
    ->ArgsProduct({{524288}, {0}, {1, 8}, {0, 1, 2}})
    ->ArgNames({"nfft", "iq", "workers", "channels"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The stage against the bare loop of the same DFT on as many threads, all measured in this run.
void print_table() {
    std::printf("\n%-8s %-4s %-7s %-8s %12s %14s %12s %12s\n", "nfft", "iq", "narrow", "threads", "stage MB/s",
                "bare cv MB/s", "stage/bare", "fftw MB/s");
    for (const auto &[key, rate] : stage_rates()) {
        const auto &[nfft, iq, narrow, threads] = key;
        const auto find = [&](const std::string &dft) {
            const auto found = bare_rates().find({dft, nfft, threads});
            return found == bare_rates().end() ? 0.0 : found->second;
        };
        const double bare = find("opencv");
        std::printf("%-8lld %-4d %-7d %-8lld %12.1f %14.1f %12.2f %12.1f\n", static_cast<long long>(nfft), iq ? 1 : 0,
                    narrow ? 1 : 0, static_cast<long long>(threads), rate, bare, bare > 0 ? rate / bare : 0.0,
                    find("fftw"));
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    print_table();
    benchmark::Shutdown();
    return 0;
}
