// Whole jobs in local-only work at the Engine's default resolution of 10 Hz (524288-point spectra, one bin a pixel
// and one spectrum a pixel row, so a channel of 2.9 MHz spans 512 level-0 tiles of 1024 px): synthetic 8-bit raw
// files go from the downloads folder to a collection published in public, through the user's own path (DOWNLOAD, the
// MD5 check of the files already present; PREP; ONE; TWO; THREE; FINALIZE).
//
// Cases:
// - TileRow/default_budget and TileRow/1GB: one full row of level-0 tiles, 1023 spectra (1024 blocks of 262144
//   samples a channel, 1 MiB a channel a block, in four files without gaps, ~1.07 GB of raw a channel, placed on the
//   time grid so that they fill the tile row's 1024 pixel rows and no other tile row) of 2.9 MHz channels
//   with two tones and noise, at the default budget (memory_gb 0: the configured 80% of the available memory) and at
//   1 GB. An observation of 64 such channels would be ~69 GB of raw and ~120 GB of level-0 tiles (noise-like spectra
//   hardly compress), which no run here can take in minutes or hold on disk, so the shape is scaled in channels alone:
//   1 channel, 1/64 of the band. Each tile still sees all 1024 rows and each byte of raw the same reads and DFTs: at
//   the default budget a window holds several whole channels, so every channel is read once, as here; at 1 GB a
//   window holds ~140 of a channel's 512 tiles whatever the band, so every channel is read ~4 times, as here. Left
//   out: the sweep over many windows at the default budget and the width of stage three's pyramid.
//   ZELVANE_JOB_BENCH_CHANNELS sets another channel count (a 64-channel run takes ~69 GB of disk for its raw files
//   and ~250 GB for the job's tiles). The raw payloads repeat every 8 blocks (the tones' frequencies are whole cycles
//   of that period, so they run on without a jump), which makes the files in seconds; every header has its own time.
// - Short/1GB: the earlier input, 64 channels in 32 MiB blocks, four files of 8 blocks with a time gap after the
//   second (~1.07 GB; 14 spectra a channel, 7 on each side of the gap, so its tiles are ~1/70 full), at a 1 GB
//   budget.
// On this 8-core machine at a load average of 20-30 a run took 70-95 s for TileRow/default_budget, 110-170 s for
// TileRow/1GB and ~6 minutes for Short/1GB (its stage three makes 65532 nearly empty tiles); --benchmark_filter picks
// one.
//
// Each case reports the job's MB of raw input per second and, per step (summed where a job enters a step twice), its
// wall seconds, share of the job, MB of raw per second and peak resident memory, from the Engine's stage changes;
// sync_share is the time spent putting checkpointed and published files on the disk over the job's time.
// Stage one's own rate is its step's rate in the same job; job_vs_stage1 is the job's rate over it. The baselines of
// the same run: the bare spectrum loop (bare_spectra_loop.h) on as many threads as the stage's workers over the same
// DFT size, and, for the short input, the raw reader alone over its files. The machine's load average is printed
// beside the figures, since a shared machine's wall-clock rates follow it. Inputs stay in the temporary folder
// between runs (ZELVANE_JOB_BENCH_DIR sets another); the published collection is left there after the run, so that
// the files of two builds can be compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/system_memory.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/engine/job/engine_fixtures.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_plan.h"

#include "bare_spectra_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvane;

constexpr double kChannelMHz = 2.9296875;
constexpr int64_t kNfft = 524288;

// One input: `files` files of `blocks_per_file` blocks, and a gap of `gap_samples` after file `gap_after`.
struct Shape {
    const char *name;
    int64_t channels;
    int64_t samples_per_block;
    int64_t files;
    int64_t blocks_per_file;
    int64_t gap_after;   // -1: none
    int64_t gap_samples; // missing samples after that file
    int64_t period;      // distinct block payloads, repeated; 0: every block its own
};

constexpr int64_t kRowBlocks = 256; // four files of 256 blocks of 262144 samples: 1023 half-overlapped spectra
const Shape kShort{"short", 64, 131072, 4, 8, 1, 3 * 131072 / 2, 0};

Shape tile_row_shape() {
    static std::string name;
    const char *text = std::getenv("ZELVANE_JOB_BENCH_CHANNELS");
    const int64_t channels = text != nullptr && std::atoll(text) > 0 ? std::atoll(text) : 1;
    name = "tile_row_" + std::to_string(channels) + "ch";
    return {name.c_str(), channels, 262144, 4, kRowBlocks, -1, 0, 8};
}

// Two tones and noise; with a payload period, the tones' offsets are whole cycles of it.
test::SyntheticGuppiConfig shape_config(const Shape &shape) {
    test::SyntheticGuppiConfig config;
    config.nchan = shape.channels;
    config.chan_bw_mhz = kChannelMHz;
    config.obsfreq_mhz = 1500.0;
    config.samples_per_block = shape.samples_per_block;
    double tone_a = 250e3;
    double tone_b = -600e3;
    if (shape.period > 0) {
        const double cycle = kChannelMHz * 1e6 / static_cast<double>(shape.period * shape.samples_per_block);
        tone_a = std::round(tone_a / cycle) * cycle;
        tone_b = std::round(tone_b / cycle) * cycle;
    }
    config.tones = {{shape.channels * 10 / 64, tone_a, 20.0, -1, 0.0},
                    {shape.channels * 41 / 64, tone_b, 12.0, 0, 0.0}};
    config.noise_rms = 6.0;
    return config;
}

fs::path bench_root() {
    const char *dir = std::getenv("ZELVANE_JOB_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path();
}

// The scan's first sample: half a spectrum step after a tile row's start, so that its 1023 spectra (each a step
// long) cover the tile row's 1024 pixel rows, the first and last by half, and nothing beyond, however the times
// round. Level-0 rows lie on a grid of absolute time, 1024 spectrum steps (262144 samples at 10 Hz) a tile row. The
// earlier input starts at sample 0.
int64_t scan_start(const Shape &shape) {
    if (shape.period == 0) {
        return 0;
    }
    constexpr int64_t kTileRowSamples = 262144 * 1024;
    // 2929687.5 samples a second: the epoch's sample count in halves, then whole.
    const auto unix_sec = static_cast<int64_t>(test::SyntheticGuppiWriter(shape_config(shape)).unix_start_sec());
    const auto epoch_samples = static_cast<int64_t>((unix_sec * 5859375 + 1) / 2 % kTileRowSamples);
    return (kTileRowSamples - epoch_samples) % kTileRowSamples + 131072;
}

// The files' first sample in the scan.
int64_t file_start(const Shape &shape, int64_t file) {
    return scan_start(shape) + file * shape.blocks_per_file * shape.samples_per_block +
           (shape.gap_after >= 0 && file > shape.gap_after ? shape.gap_samples : 0);
}

// Writes a file of repeated payloads: the block at scan sample s carries payload (s / samples_per_block) % period.
void write_periodic_file(const test::SyntheticGuppiWriter &writer, const std::vector<std::string> &payloads,
                         const fs::path &path, int64_t first, int64_t blocks) {
    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        const int64_t step = writer.config().samples_per_block;
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t start = first + b * step;
            const std::string header = writer.header_bytes(start);
            const std::string &payload = payloads[static_cast<size_t>((start / step) % std::ssize(payloads))];
            out.write(header.data(), std::ssize(header));
            out.write(payload.data(), std::ssize(payload));
        }
        if (!out) {
            throw std::runtime_error("cannot write " + part.string());
        }
    }
    fs::rename(part, path);
}

// The payloads of one period, cut out of a file of that many blocks from the scan's start.
std::vector<std::string> period_payloads(const test::SyntheticGuppiWriter &writer, const fs::path &dir,
                                         int64_t period) {
    const fs::path path = dir / "period.tmp";
    writer.write_file(path, writer.contiguous_blocks(0, period));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> payloads;
    for (int64_t b = 0; b < period; ++b) {
        in.seekg(static_cast<std::streamoff>(writer.header_bytes(b * writer.step_samples()).size()), std::ios::cur);
        std::string payload(static_cast<size_t>(writer.block_bytes()), '\0');
        in.read(payload.data(), std::ssize(payload));
        payloads.push_back(std::move(payload));
    }
    fs::remove(path);
    return payloads;
}

// The share folder with its configuration and the raw files in its downloads folder, written once into a folder that
// outlives the program (they take a while to make), and their catalogue entries.
struct BenchJob {
    const Shape &shape;
    fs::path share;
    std::unique_ptr<test::EngineConfig> config;
    ODAFileSet files;
    std::vector<std::string> paths;
    int64_t bytes = 0;

    explicit BenchJob(const Shape &s)
        : shape(s), share(bench_root() /
                          (s.period == 0 ? std::string("zelvane_engine_job_bench")
                                         : std::string("zelvane_engine_job_bench_") + s.name) /
                          "share") {
        config = std::make_unique<test::EngineConfig>(share);
        set_sink_level(0, 6); // keep the console quiet
        const test::SyntheticGuppiWriter writer(shape_config(shape));
        fs::create_directories(config->downloads());
        const int64_t size =
            shape.blocks_per_file * (writer.block_bytes() + static_cast<int64_t>(writer.header_bytes(0).size()));
        std::vector<int64_t> missing;
        for (int64_t f = 0; f < shape.files; ++f) {
            const fs::path path = config->downloads() / ("bench." + std::to_string(f) + ".raw");
            paths.push_back(path.string());
            bytes += size;
            if (!fs::exists(path) || static_cast<int64_t>(fs::file_size(path)) != size) {
                missing.push_back(f);
            }
        }
        std::vector<std::string> payloads;
        if (shape.period > 0 && !missing.empty()) {
            payloads = period_payloads(writer, config->downloads(), shape.period);
        }
        std::vector<std::thread> makers;
        for (const int64_t f : missing) {
            makers.emplace_back([&, f] {
                const fs::path path = paths[static_cast<size_t>(f)];
                const int64_t first = file_start(shape, f);
                if (shape.period > 0) {
                    write_periodic_file(writer, payloads, path, first, shape.blocks_per_file);
                } else {
                    writer.write_file(path, writer.contiguous_blocks(first, shape.blocks_per_file));
                }
            });
        }
        for (auto &maker : makers) {
            maker.join();
        }
        for (int64_t f = 0; f < shape.files; ++f) {
            const std::string &path = paths[static_cast<size_t>(f)];
            auto entry = std::make_shared<OpenDataArchiveFile>();
            entry->index = static_cast<uint64_t>(f);
            entry->object = "BENCH";
            entry->download_link = "https://archive.test/raw/" + fs::path(path).filename().string();
            entry->md5_sum = cached_md5(path);
            entry->tbin = 1.0 / (kChannelMHz * 1e6);
            entry->center_frequency = 1500.0;
            entry->start_utc = static_cast<double>(f);
            files.insert(entry);
        }
    }

    // The catalogue's digest of a file, kept beside it: the job checks it again in its DOWNLOAD step.
    static std::string cached_md5(const std::string &path) {
        const fs::path sidecar = path + ".md5";
        if (fs::exists(sidecar) && fs::last_write_time(sidecar) >= fs::last_write_time(path)) {
            std::ifstream in(sidecar);
            std::string digest;
            in >> digest;
            if (digest.size() == 32) {
                return digest;
            }
        }
        const std::string digest = md5_file_hex(path);
        std::ofstream(sidecar) << digest << '\n';
        return digest;
    }
};

double load_average() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// MB of raw a second of the bare spectrum loop at nfft 524288 on `threads` threads at once, one channel each.
double bare_loop_mb_per_s(size_t threads) {
    std::vector<std::unique_ptr<bench::BareSpectraLoop>> loops(threads);
    {
        std::vector<std::thread> makers;
        for (size_t t = 0; t < threads; ++t) {
            makers.emplace_back(
                [&loops, t] { loops[t] = std::make_unique<bench::BareSpectraLoop>(kNfft, 1, 16 * kNfft); });
        }
        for (auto &maker : makers) {
            maker.join();
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> runners;
    for (size_t t = 0; t < threads; ++t) {
        runners.emplace_back([&loops, t] { benchmark::DoNotOptimize(loops[t]->run()); });
    }
    for (auto &runner : runners) {
        runner.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(loops.front()->raw_bytes()) * static_cast<double>(threads) * 1e-6 / seconds;
}

// Seconds for the raw reader alone to read and decode every file.
double read_only_seconds(const BenchJob &job) {
    const auto start = std::chrono::steady_clock::now();
    GuppiReader reader(job.paths, false, false);
    int64_t blocks = 0;
    while (reader.advance_block(true, 0, 0)) {
        ++blocks;
    }
    benchmark::DoNotOptimize(blocks);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The budget stage one plans with: `memory_gb`, or for 0 the configured share of the available memory.
double budget_gb(float memory_gb) {
    if (memory_gb > 0.0f) {
        return memory_gb;
    }
    const auto config = Config::snapshot();
    return plan_memory_budget(config->server_engine_memory_limit_method, config->server_engine_memory_limit,
                              static_cast<float>(available_ram_gb()), get_logger("Stage1"));
}

// How full the published level 0 is: its tiles and tile rows, all tiles, and the MB of the tile files.
std::string published_summary(const fs::path &dir) {
    int64_t level0 = 0;
    int64_t tiles = 0;
    std::set<int64_t> rows;
    double bytes = 0.0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".zls") {
            bytes += static_cast<double>(entry.file_size());
        }
        if (entry.path().extension() != ".zlm") {
            continue;
        }
        const auto records = loadZLM(entry.path().string(), false, get_logger("Engine"), 0, "");
        for (const auto &record : records ? *records : ZelMetadatumSet{}) {
            ++tiles;
            if (record->tz == 0 && record->fz == 0) {
                ++level0;
                rows.insert(record->ti);
            }
        }
    }
    return "published: " + std::to_string(level0) + " level-0 tiles in " + std::to_string(rows.size()) +
           " tile rows, " + std::to_string(tiles) + " tiles in all, " +
           std::to_string(static_cast<int64_t>(bytes * 1e-6)) + " MB of tile files";
}

// The whole job from a fresh prep and public folder.
void run_engine_job(benchmark::State &state, const std::string &name, const Shape &shape, float memory_gb,
                    bool with_read_only) {
    BenchJob job(shape);
    const double load_start = load_average();
    const size_t workers = engine_workers(0);
    const double bare = bare_loop_mb_per_s(workers);
    const double read_only = with_read_only ? read_only_seconds(job) : 0.0;
    const double budget = budget_gb(memory_gb);
    std::vector<std::string> steps;           // in the order the job enters them
    std::map<std::string, double> seconds;    // per step, summed over the stages a job enters twice
    std::map<std::string, double> stage_peak; // per step, MB resident at most
    double sync_seconds = 0.0;                // in the syncs that make checkpoints and publishing outlive a power loss
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(job.config->prep());
        fs::remove_all(job.config->published());
        test::reset_peak_rss();
        state.ResumeTiming();
        // A fixed uuid and key: two builds publish the same files, which can then be compared.
        EngineOptions options = test::test_engine_options();
        options.memory_gb = memory_gb;
        auto last = std::chrono::steady_clock::now();
        std::string current = "START";
        options.on_stage = [&](JobStage stage) {
            const auto now = std::chrono::steady_clock::now();
            if (!seconds.contains(current)) {
                steps.push_back(current);
            }
            seconds[current] += std::chrono::duration<double>(now - last).count();
            // Each step's own peak: the high-water mark is cleared as the next step begins.
            stage_peak[current] = std::max(stage_peak[current], test::peak_rss_mb());
            test::reset_peak_rss();
            last = std::chrono::steady_clock::now();
            current = job_stage_name(stage);
        };
        Engine engine(nullptr, options);
        const auto syncs_before = time_in_syncs();
        engine.start(job.files, JobParams(false));
        engine.wait_until_idle(std::chrono::hours(4));
        sync_seconds += std::chrono::duration<double>(time_in_syncs() - syncs_before).count();
        if (!seconds.contains(current)) {
            steps.push_back(current);
        }
        seconds[current] += std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
        stage_peak[current] = std::max(stage_peak[current], test::peak_rss_mb());
        if (engine.state() != JobState::COMPLETED) {
            state.SkipWithError(("the job ended " + job_state_name(engine.state())).c_str());
            return;
        }
    }
    const double mb = static_cast<double>(job.bytes) * 1e-6;
    double total = 0.0;
    double peak = 0.0;
    for (const auto &[step, s] : seconds) {
        total += s;
        peak = std::max(peak, stage_peak[step]);
    }
    const double one = seconds["ONE"];
    state.counters["raw_MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["stage1_MB_per_s"] = one > 0.0 ? mb / one : 0.0;
    state.counters["job_vs_stage1"] = total > 0.0 ? one / total : 0.0;
    state.counters["bare_MB_per_s"] = bare;
    state.counters["stage1_vs_bare"] = one > 0.0 ? mb / one / bare : 0.0;
    if (with_read_only) {
        state.counters["vs_read_only"] = total > 0.0 ? read_only / total : 0.0;
    }
    state.counters["sync_share"] = total > 0.0 ? sync_seconds / total : 0.0;
    state.counters["peak_MB"] = peak;
    state.counters["budget_MB"] = budget * 1e3;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();

    std::printf("\n%s, %.0f MB of raw, %zu workers, budget %.0f MB, load %.2f -> %.2f\n", name.c_str(), mb, workers,
                budget * 1e3, load_start, load_average());
    std::printf("  %-10s %9s %7s %10s %9s\n", "step", "seconds", "share", "raw MB/s", "peak MB");
    for (const std::string &step : steps) {
        const double s = seconds[step];
        std::printf("  %-10s %9.2f %6.1f%% %10.1f %9.0f\n", step.c_str(), s, total > 0.0 ? 100.0 * s / total : 0.0,
                    s > 0.0 ? mb / s : 0.0, stage_peak[step]);
    }
    std::printf("  %-10s %9.2f %6.1f%% %10.1f %9.0f\n", "job", total, 100.0, total > 0.0 ? mb / total : 0.0, peak);
    std::printf("  job / stage one %.2f; stage one / bare loop on %zu threads (%.1f MB/s) %.2f\n",
                total > 0.0 ? one / total : 0.0, workers, bare, one > 0.0 ? mb / one / bare : 0.0);
    std::printf("  syncs %.2f s, %.2f%% of the job\n", sync_seconds, total > 0.0 ? 100.0 * sync_seconds / total : 0.0);
    std::printf("  %s\n", published_summary(job.config->published()).c_str());
    if (with_read_only) {
        std::printf("  raw reader alone %.1f MB/s; job / reader %.4f\n", mb / read_only, read_only / total);
    }
    std::fflush(stdout);
}

void register_cases() {
    const auto add = [](const std::string &name, const Shape &shape, float memory_gb, bool with_read_only) {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [name, &shape, memory_gb, with_read_only](benchmark::State &state) {
                                         run_engine_job(state, name, shape, memory_gb, with_read_only);
                                     })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    };
    static const Shape tile_row = tile_row_shape();
    add("BM_EngineJob/TileRow/default_budget", tile_row, 0.0f, false);
    add("BM_EngineJob/TileRow/1GB", tile_row, 1.0f, false);
    add("BM_EngineJob/Short/1GB", kShort, 1.0f, true);
}

} // namespace

int main(int argc, char **argv) {
    register_cases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
