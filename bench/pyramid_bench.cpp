// Stage three over two merged level-0 sets. Dense: 3072 tiles (64 time rows x 48 frequency columns of 128 x 128
// pixels, a noise floor with a few drifting tones), the whole pyramid with a budget that holds it in one batch, and
// with one that forces many small batches. Sparse: the Engine job benchmark's shape, one time row of 512 tiles of
// 1024 x 1024 pixels of which only 16 rows are covered, with the job's budget of 1 GB. Reports parent tiles per second
// and the peak resident memory of the run, and labels each run with the head of its index digest (which covers every
// tile): the same for every worker count. The baseline in the same program reads, checks and decodes every dense
// level-0 tile once and encodes one 8-bit image per tile: the floor of the per-tile work of any pyramid run, on one
// core. Each pyramid runs with 1, 2, 4 and 8 worker threads; x_1_worker is the ratio to the 1-worker run of the same
// set and budget in this run, cores_used the cores the run had on average. start_MB is the resident memory when a
// run begins, peak_MB its peak, budget_MB the stage's memory budget.
#include <benchmark/benchmark.h>

#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_n/parent_tile_builder.h"
#include "zelvane/server/level_n/tile0_merger.h"
#include "zelvane/server/level_n/tile_n_writer.h"
#include "zelvane/server/level_n/tiler_n.h"

#include <opencv2/core.hpp>

#include "process_cpu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// The shape of a level-0 set: tiles of `tile` x `tile` pixels, `time_rows` x `freq_columns` of them, of which only
// the first `filled_rows` pixel rows hold spectra (the rest of each tile is uncovered).
struct SetShape {
    const char *name;
    int tile;
    int64_t time_rows;
    int64_t freq_columns;
    int filled_rows;
};

// Many short spectra over a wide band.
constexpr SetShape kDense{"dense", 128, 64, 48, 128};
// The Engine's default tiles over a short recording: one row of wide, mostly uncovered tiles.
constexpr SetShape kSparse{"sparse", 1024, 1, 512, 16};

std::shared_ptr<zelvane::ZLCMetadata> bench_collection(int tile) {
    auto collection = zelvane::make_zlc_metadata({{"bench.raw", "00112233445566778899aabbccddeeff"}}, false, false,
                                                 false, 0, 1024, 0, zelvane::TileSize{tile, tile}, 1e5, 1.0);
    collection->encryption_key.fill(7);
    collection->encryption_iv.fill(9);
    return collection;
}

// The merged level-0 set, made once into a folder that each run copies.
struct Level0Set {
    SetShape shape;
    fs::path dir;
    fs::path level0 = dir / "level0";
    std::shared_ptr<zelvane::ZLCMetadata> collection = bench_collection(shape.tile);
    int64_t bytes = 0;

    explicit Level0Set(const SetShape &s)
        : shape(s), dir(fs::temp_directory_path() / (std::string("zelvane_pyramid_bench_") + s.name)) {
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        fs::remove_all(dir);
        fs::create_directories(level0);
        {
            zelvane::Tile0Writer writer(level0.string(), 0, collection->basename);
            writer.start_empty();
            const int t = shape.tile;
            auto tile = std::make_shared<zelvane::Tile0>(zelvane::get_logger("Stage1Plane"), 0, 0,
                                                         zelvane::PrecTime(1.0), 1e5, t, t);
            cv::RNG rng(11);
            for (int64_t ti = 0; ti < shape.time_rows; ++ti) {
                for (int64_t fi = 0; fi < shape.freq_columns; ++fi) {
                    tile->reset(ti, fi);
                    const cv::Range filled(0, shape.filled_rows);
                    rng.fill(tile->power.rowRange(filled), cv::RNG::NORMAL, 20.0, 1.5);
                    // A tone drifting across the band: one bright column per row in some tiles.
                    for (int r = 0; r < shape.filled_rows; ++r) {
                        const int64_t column = (ti * t + r) / 7 % (shape.freq_columns * t);
                        if (column / t == fi)
                            tile->power.at<float>(r, static_cast<int>(column % t)) = 45.0f;
                    }
                    tile->mask.rowRange(filled).setTo(255);
                    double min = 0;
                    double max = 0;
                    writer.writeTile(tile, min, max);
                }
            }
            collection->zlmHash = writer.meta_hash();
        }
        zelvane::Tile0Merger merger(level0.string(), level0.string(), collection);
        zelvane::StageProgress progress;
        merger.process(progress);
        fs::remove_all(level0 / "fragmented");
        for (const auto &entry : fs::directory_iterator(level0))
            bytes += static_cast<int64_t>(entry.file_size());
    }
    ~Level0Set() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A fresh copy of the level-0 set and of its description.
    std::string copy(std::shared_ptr<zelvane::ZLCMetadata> &run_collection) const {
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::copy(level0, work, fs::copy_options::recursive);
        run_collection = std::make_shared<zelvane::ZLCMetadata>(*collection);
        return work.string();
    }
};

const Level0Set &level0_set(const SetShape &shape) {
    static std::map<std::string, std::unique_ptr<Level0Set>> sets;
    auto &set = sets[shape.name];
    if (!set)
        set = std::make_unique<Level0Set>(shape);
    return *set;
}

// Resident memory of the timed runs: where the last one began and the highest peak of any.
struct RunMemory {
    double start = 0.0;
    double peak = 0.0;

    void begin() {
        zelvane::test::reset_peak_rss();
        start = zelvane::test::peak_rss_mb();
    }
    void end() { peak = std::max(peak, zelvane::test::peak_rss_mb()); }
    void report(benchmark::State &state) const {
        state.counters["peak_MB"] = peak;
        state.counters["start_MB"] = start;
    }
};

// Tiles per second of the 1-worker run of each set and budget, as measured earlier in this run.
std::map<std::pair<std::string, int64_t>, double> &one_worker_rate() {
    static std::map<std::pair<std::string, int64_t>, double> rates;
    return rates;
}

// Arg 0, tiles per pile: 0 is a budget of 1 GB (the whole dense pyramid in one batch; the Engine job benchmark's
// budget); otherwise the budget holds this many tiles. Arg 1: worker threads.
void run_pyramid(benchmark::State &state, const SetShape &shape) {
    const Level0Set &set = level0_set(shape);
    const int64_t tiles_per_pile = state.range(0);
    const auto workers = static_cast<size_t>(state.range(1));
    double seconds = 0.0;
    double cpu = 0.0;
    const double tile_bytes = 9.0 * shape.tile * shape.tile;
    const float budget =
        tiles_per_pile == 0 ? 1.0f : static_cast<float>((static_cast<double>(tiles_per_pile) + 0.5) * tile_bytes / 1e9);
    uint64_t parents = 0;
    uint64_t checkpoints = 0;
    std::string digest;
    uint64_t output_bytes = 0;
    RunMemory memory;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<zelvane::ZLCMetadata> collection;
        const std::string work = set.copy(collection);
        zelvane::TilerNOptions options;
        options.workers = workers;
        uint64_t made = 0;
        options.after_tile = [&made](const zelvane::ZelMetadatum &) { ++made; };
        memory.begin();
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        const double cpu_started = zelvane::bench::process_cpu_seconds();
        {
            zelvane::TilerN tiler(collection, work, budget, options);
            zelvane::StageProgress progress;
            tiler.process(progress);
            checkpoints = progress.checkpoints;
        }
        digest = collection->zlmHash;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cpu += zelvane::bench::process_cpu_seconds() - cpu_started;

        state.PauseTiming();
        memory.end();
        parents += made;
        output_bytes = zelvane::test::folder_size(work);
        state.ResumeTiming();
    }
    state.counters["tiles_per_s"] = benchmark::Counter(static_cast<double>(parents), benchmark::Counter::kIsRate);
    state.counters["parents"] = static_cast<double>(parents) / static_cast<double>(state.iterations());
    state.counters["checkpoints"] = static_cast<double>(checkpoints);
    state.counters["budget_MB"] = static_cast<double>(budget) * 1e3;
    // Every file the stage leaves, level 0 included: the size the tiles' encoding gives.
    state.counters["files_MB"] = static_cast<double>(output_bytes) / 1e6;
    const double rate = static_cast<double>(parents) / seconds;
    const std::pair<std::string, int64_t> key{shape.name, tiles_per_pile};
    if (workers == 1)
        one_worker_rate()[key] = rate;
    if (const auto one = one_worker_rate().find(key); one != one_worker_rate().end())
        state.counters["x_1_worker"] = rate / one->second;
    // The cores the run had on average: the ceiling of x_1_worker on a busy machine.
    state.counters["cores_used"] = cpu / seconds;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    // The head of the index digest, which covers every tile's digest: the same for every worker count.
    state.SetLabel("zlm " + digest.substr(0, 16));
    memory.report(state);
}

void BM_Pyramid(benchmark::State &state) {
    run_pyramid(state, kDense);
}
BENCHMARK(BM_Pyramid)
    ->ArgsProduct({{0, 64}, {1, 2, 4, 8}})
    ->ArgNames({"pile", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The shape of the Engine job benchmark's stage 3: 1024 x 1024 tiles of which 16 rows are covered, one time row of
// 512 of them, with the job's budget of 1 GB.
void BM_PyramidSparse(benchmark::State &state) {
    run_pyramid(state, kSparse);
}
BENCHMARK(BM_PyramidSparse)
    ->ArgsProduct({{0}, {1, 2, 4, 8}})
    ->ArgNames({"pile", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Baseline: every level-0 tile read, checked, decoded into linear power and one image encoded again.
void BM_DecodeEncodeBaseline(benchmark::State &state) {
    const Level0Set &set = level0_set(kDense);
    uint64_t tiles = 0;
    RunMemory memory;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<zelvane::ZLCMetadata> collection;
        const std::string work = set.copy(collection);
        memory.begin();
        state.ResumeTiming();

        zelvane::TileNWriter writer(work, collection);
        const auto level0 = writer.prepare();
        zelvane::InflatedZLS inflated;
        cv::Mat image;
        std::vector<uint8_t> png;
        for (const auto &record : *level0) {
            zelvane::inflate_tile(*writer.getZLSDataFromFile(record), kDense.tile, kDense.tile, inflated);
            inflated.power.convertTo(image, CV_8U);
            zelvane::encode_tile_png(image, png);
            ++tiles;
        }

        state.PauseTiming();
        memory.end();
        state.ResumeTiming();
    }
    state.counters["tiles_per_s"] = benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
    memory.report(state);
}
BENCHMARK(BM_DecodeEncodeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
