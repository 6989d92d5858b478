// A whole job in local-only work: the stage-one benchmark's input (about 1 GiB of synthetic 8-bit raw files, 64
// channels of 2.9 MHz, four files with a time gap) at the Engine's default resolution of 10 Hz (524288-point
// spectra) goes from the downloads folder to a collection published in public. Reports MB of raw input per second
// from the start to the published collection, each step's share of the job's time (DOWNLOAD is the MD5 check of
// the files already present), and the peak resident memory against the stages' memory budget. The baseline in the
// same program reads and decodes the same files with the raw reader alone, the floor of any job.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "zelvane/common/loggers.h"
#include "zelvane/server/engine/job/engine_fixtures.h"
#include "zelvane/server/level_0/guppi_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvane;

constexpr int64_t kChannels = 64;
constexpr double kChannelMHz = 2.9296875;
constexpr int64_t kSamplesPerBlock = 131072; // 32 MiB blocks
constexpr int64_t kBlocksPerFile =
    8; // ZELVANE_JOB_BENCH_BLOCKS sets another count, for a quicker job of the same shape
constexpr int64_t kFiles = 4;
constexpr int64_t kGapSamples = 3 * kSamplesPerBlock / 2; // between the second and third file
constexpr float kBudgetGB = 1.0f;

test::SyntheticGuppiConfig bench_config() {
    test::SyntheticGuppiConfig config;
    config.nchan = kChannels;
    config.chan_bw_mhz = kChannelMHz;
    config.obsfreq_mhz = 1500.0;
    config.samples_per_block = kSamplesPerBlock;
    config.tones = {{10, 250e3, 20.0, -1, 0.0}, {41, -600e3, 12.0, 0, 0.0}};
    config.noise_rms = 6.0;
    return config;
}

int64_t blocks_per_file() {
    const char *text = std::getenv("ZELVANE_JOB_BENCH_BLOCKS");
    const int64_t blocks = text != nullptr ? std::atoll(text) : kBlocksPerFile;
    return blocks > 0 ? blocks : kBlocksPerFile;
}

// The share folder with its configuration and the raw files in its downloads folder, written once into a folder that
// outlives the program (they take a while to make), and their catalogue entries. The published collection is left
// there after the run, so that the files of two builds can be compared.
struct BenchJob {
    int64_t blocks = blocks_per_file();
    fs::path share = fs::temp_directory_path() /
                     (blocks == kBlocksPerFile ? std::string("zelvane_engine_job_bench")
                                               : "zelvane_engine_job_bench_" + std::to_string(blocks)) /
                     "share";
    std::unique_ptr<test::EngineConfig> config;
    ODAFileSet files;
    std::vector<std::string> paths;
    int64_t bytes = 0;

    BenchJob() {
        config = std::make_unique<test::EngineConfig>(share);
        set_sink_level(0, 6); // keep the console quiet
        const test::SyntheticGuppiWriter writer(bench_config());
        fs::create_directories(config->downloads());
        std::vector<std::thread> makers;
        for (int64_t f = 0; f < kFiles; ++f) {
            const std::string name = "bench." + std::to_string(f) + ".raw";
            const fs::path path = config->downloads() / name;
            paths.push_back(path.string());
            const int64_t first = f * blocks * kSamplesPerBlock + (f >= 2 ? kGapSamples : 0);
            const int64_t size = blocks * (writer.block_bytes() + static_cast<int64_t>(writer.header_bytes(0).size()));
            bytes += size;
            if (!fs::exists(path) || static_cast<int64_t>(fs::file_size(path)) != size) {
                makers.emplace_back(
                    [&writer, path, first, this] { writer.write_file(path, writer.contiguous_blocks(first, blocks)); });
            }
        }
        for (auto &maker : makers) {
            maker.join();
        }
        for (int64_t f = 0; f < kFiles; ++f) {
            auto entry = std::make_shared<OpenDataArchiveFile>();
            entry->index = static_cast<uint64_t>(f);
            entry->object = "BENCH";
            entry->download_link =
                "https://archive.test/raw/" + fs::path(paths[static_cast<size_t>(f)]).filename().string();
            entry->md5_sum = md5_file_hex(paths[static_cast<size_t>(f)]);
            entry->tbin = 1.0 / (kChannelMHz * 1e6);
            entry->center_frequency = 1500.0;
            entry->start_utc = static_cast<double>(f);
            files.insert(entry);
        }
    }
};

BenchJob &bench_job() {
    static BenchJob job;
    return job;
}

void set_rate(benchmark::State &state, int64_t bytes) {
    state.counters["raw_MB_per_s"] =
        benchmark::Counter(static_cast<double>(bytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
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

// The whole job at the default resolution, from a fresh prep and public folder.
void BM_EngineJob(benchmark::State &state) {
    BenchJob &job = bench_job();
    const double baseline = read_only_seconds(job);
    double job_seconds = 0.0;
    std::map<std::string, double> seconds;    // per step, summed over the stages a job enters twice
    std::map<std::string, double> stage_peak; // per step, MB resident at most
    double peak = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(job.config->prep());
        fs::remove_all(job.config->published());
        test::reset_peak_rss();
        state.ResumeTiming();
        // A fixed uuid and key: two builds publish the same files, which can then be compared.
        EngineOptions options = test::test_engine_options();
        options.memory_gb = kBudgetGB;
        auto last = std::chrono::steady_clock::now();
        std::string current = "START";
        options.on_stage = [&](JobStage stage) {
            const auto now = std::chrono::steady_clock::now();
            seconds[current] += std::chrono::duration<double>(now - last).count();
            // Each step's own peak: the high-water mark is cleared as the next step begins.
            stage_peak[current] = std::max(stage_peak[current], test::peak_rss_mb());
            test::reset_peak_rss();
            last = now;
            current = job_stage_name(stage);
        };
        Engine engine(nullptr, options);
        engine.start(job.files, JobParams(false));
        engine.wait_until_idle(std::chrono::hours(4));
        seconds[current] += std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
        stage_peak[current] = std::max(stage_peak[current], test::peak_rss_mb());
        job_seconds = 0.0;
        for (const auto &[step, s] : seconds) {
            job_seconds += s;
        }
        if (engine.state() != JobState::COMPLETED) {
            state.SkipWithError(("the job ended " + job_state_name(engine.state())).c_str());
            break;
        }
        for (const auto &[step, mb] : stage_peak) {
            peak = std::max(peak, mb);
        }
    }
    set_rate(state, job.bytes);
    double total = 0.0;
    for (const auto &[step, s] : seconds) {
        total += s;
    }
    for (const auto &[step, s] : seconds) {
        state.counters["%" + step] = total > 0.0 ? 100.0 * s / total : 0.0;
    }
    state.counters["peak_MB"] = peak;
    for (const auto &[step, mb] : stage_peak) {
        state.counters["peak_MB_" + step] = mb;
    }
    state.counters["budget_MB"] = kBudgetGB * 1e3;
    // The job's rate as a share of the reader's alone, measured in the same run.
    state.counters["vs_read_only"] = job_seconds > 0.0 ? baseline / job_seconds : 0.0;
}
BENCHMARK(BM_EngineJob)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Baseline: the raw reader alone over every file, all channels decoded.
void BM_ReadOnly(benchmark::State &state) {
    BenchJob &job = bench_job();
    for (auto _ : state) {
        GuppiReader reader(job.paths, false, false);
        int64_t blocks = 0;
        while (reader.advance_block(true, 0, 0)) {
            ++blocks;
        }
        benchmark::DoNotOptimize(blocks);
    }
    set_rate(state, job.bytes);
}
BENCHMARK(BM_ReadOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
