// Stage one end to end: about 1 GiB of synthetic 8-bit raw files (64 channels of 2.9 MHz, four files with a time
// gap) become fragmented level-0 tiles of 512 x 512 pixels, without and with IQ tiles. Reports MB of raw input per
// second, the peak resident memory against the memory budget, each step's share of the stage thread's time (the
// "%" columns; encoding there is the wait for the encoding workers) and the workers' CPU seconds of encoding and
// record digests. The baseline in the same program reads and decodes the same files with the raw reader alone, the
// floor of any stage-one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/zlc_metadata.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tiler0.h"

namespace {

namespace fs = std::filesystem;
using zelvane::Stage1Step;
using zelvane::Stage1StepTimer;

constexpr int64_t kChannels = 64;
constexpr double kChannelMHz = 2.9296875;
constexpr int64_t kNfft = 1024;
constexpr int64_t kTile = 512;
constexpr int64_t kSamplesPerBlock = 131072; // 32 MiB blocks
constexpr int64_t kBlocksPerFile = 8;
constexpr int64_t kFiles = 4;
constexpr int64_t kGapSamples = 3 * kSamplesPerBlock / 2; // between the second and third file
// 1 GB: one window over the band's 128 tile columns without IQ; with IQ, tiles of 22 bytes per pixel and the blocks
// and buffers of the window's channels make two windows of it.
constexpr float kBudgetGB = 1.0f;

zelvane::test::SyntheticGuppiConfig bench_config() {
    zelvane::test::SyntheticGuppiConfig config;
    config.nchan = kChannels;
    config.chan_bw_mhz = kChannelMHz;
    config.obsfreq_mhz = 1500.0;
    config.samples_per_block = kSamplesPerBlock;
    config.tones = {{10, 250e3, 20.0, -1, 0.0}, {41, -600e3, 12.0, 0, 0.0}};
    config.noise_rms = 6.0;
    return config;
}

// The raw files, written once into a folder that outlives the program (they take a while to make).
struct BenchFiles {
    fs::path dir;
    std::vector<std::string> names;
    int64_t bytes = 0;

    BenchFiles() {
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        const zelvane::test::SyntheticGuppiWriter writer(bench_config());
        dir = fs::temp_directory_path() / "zelvane_stage1_bench";
        fs::create_directories(dir);
        std::vector<std::thread> makers;
        for (int64_t f = 0; f < kFiles; ++f) {
            const std::string name = "bench." + std::to_string(f) + ".raw";
            names.push_back(name);
            const int64_t first = f * kBlocksPerFile * kSamplesPerBlock + (f >= 2 ? kGapSamples : 0);
            const int64_t size =
                kBlocksPerFile * (writer.block_bytes() + static_cast<int64_t>(writer.header_bytes(0).size()));
            bytes += size;
            const fs::path path = dir / name;
            if (fs::exists(path) && static_cast<int64_t>(fs::file_size(path)) == size) {
                continue;
            }
            makers.emplace_back(
                [&writer, path, first] { writer.write_file(path, writer.contiguous_blocks(first, kBlocksPerFile)); });
        }
        for (auto &maker : makers) {
            maker.join();
        }
    }
};

BenchFiles &bench_files() {
    static BenchFiles files;
    return files;
}

std::shared_ptr<zelvane::ZLCMetadata> make_collection(bool iq) {
    std::vector<zelvane::IQFile> iq_files;
    for (const auto &name : bench_files().names) {
        iq_files.push_back({name, "00000000000000000000000000000000"});
    }
    const double bin_hz = kChannelMHz * 1e6 / kNfft;
    const double row_sec = (kNfft / 2) / (kChannelMHz * 1e6);
    auto collection = zelvane::make_zlc_metadata(iq_files, iq, false, false, 0, kNfft, kNfft / 2,
                                                 zelvane::TileSize{kTile, kTile}, kTile * bin_hz, kTile * row_sec);
    collection->uuid = "01234567-89ab-cdef-0123-456789abcdef";
    for (size_t i = 0; i < collection->encryption_key.size(); ++i) {
        collection->encryption_key[i] = static_cast<uint8_t>(i + 1);
    }
    return collection;
}

// Peak resident memory since the last reset, in MiB like the budget beside it.
double peak_rss_mib() { return zelvane::test::peak_rss_mb() * 1e6 / (1024.0 * 1024.0); }

void set_rate(benchmark::State &state, int64_t bytes) {
    state.counters["raw_MB_per_s"] =
        benchmark::Counter(static_cast<double>(bytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// The whole stage over the files into a fresh preparation folder; arg 0: IQ tiles too.
void BM_Stage1(benchmark::State &state) {
    const bool iq = state.range(0) != 0;
    BenchFiles &files = bench_files();
    const fs::path prep = files.dir / (iq ? "prep_iq" : "prep");
    Stage1StepTimer::enable(true);
    Stage1StepTimer::reset();
    double peak = 0.0;
    uint64_t windows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(prep);
        zelvane::test::reset_peak_rss();
        state.ResumeTiming();
        zelvane::StageProgress progress;
        zelvane::Tiler0 tiler(files.dir.string(), prep.string(), make_collection(iq), false, kBudgetGB);
        tiler.run(&progress);
        windows = tiler.active_tiles();
        peak = std::max(peak, peak_rss_mib());
    }
    Stage1StepTimer::enable(false);
    set_rate(state, files.bytes);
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
    state.counters["peak_MB"] = peak;
    state.counters["budget_MB"] = kBudgetGB * 1e9 / (1024.0 * 1024.0);
    state.counters["tiles_per_window"] = static_cast<double>(windows);
    fs::remove_all(prep);
}
BENCHMARK(BM_Stage1)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Baseline: the raw reader alone over every file, all channels decoded.
void BM_ReadOnly(benchmark::State &state) {
    BenchFiles &files = bench_files();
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
BENCHMARK(BM_ReadOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
