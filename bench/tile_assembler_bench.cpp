// The Explorer's tile assembler over a collection made by the Engine's stages (32 channels of 1 MHz in 256 x 256
// tiles, 12 tile rows of time), published in a data directory and read through the local backend with digest
// checks: a 1920 x 1080 view assembled and warped to the display, cold (a new assembler's first request), warm (a pan
// by a tenth of the view) and jumping (a running assembler between views whose tiles are all new), with tile
// decoding on all cores or on one. The baseline in the same program reads the same tiles with pread and decodes
// their two PNG images one after the other: the floor of the per-tile work. The table at the end gives ms per view,
// tiles per second and the ratio of tile rates to the baseline.
#include <benchmark/benchmark.h>

#include "support/engine_collection.h"
#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/temp_dir.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/zls_assembler.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/zls_tile_generated.h"

#include <fcntl.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using zelvane_plugins::PortalBounds;

const cv::Size kDisplay(1920, 1080);

struct BenchCollection {
    zelvane::test::TempDir dir;
    zelvane::test::EngineCollection made;
    zelvane::test::PublishedCollection published;
    std::shared_ptr<zelvane::LocalBackendClient> backend; // with digest checks
    std::shared_ptr<const zelvane::ZelMetadatumSet> index;
    std::shared_ptr<zelvane::ConfigStruct> config;

    BenchCollection() {
        auto names = zelvane::logger_names();
        if (std::find(names.begin(), names.end(), "Local") == names.end()) {
            zelvane::add_explorer_logger_names();
        }
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        zelvane::test::EngineCollectionSpec spec;
        spec.channels = 32;
        spec.tile = 256;
        spec.blocks_per_file = 48;
        zelvane::test::GuppiTone tone;
        tone.channel = 9;
        tone.offset_hz = 12 * 15625.0;
        tone.amplitude = 30.0;
        spec.file_tones = {{tone}, {}};
        made = zelvane::test::make_engine_collection(dir / "engine", spec);
        published = zelvane::test::publish_engine_collection(made, dir / "data" / "public");
        backend = zelvane::test::open_local_backend(dir / "data", published);
        index = backend->get_zls_metadata(published.basename);
        setenv("ZELVANE_SHARE", (dir.path() / "share").c_str(), 1);
        config = std::make_shared<zelvane::ConfigStruct>();
    }

    std::string data_file(uint64_t n) const {
        return zelvane::get_zls_path((dir / "data" / "public").string(), published.basename, n, false);
    }

    // A view of the display's size in tiles of level 0, starting at the collection's start.
    PortalBounds view(double shift_fraction) const {
        const auto &m = *made.metadata;
        const double span = m.gridSec * kDisplay.height / m.tileSize.height;
        const double start = m.bounds.time.min + shift_fraction * span;
        return PortalBounds(start, start + span, m.bounds.freq.min, m.bounds.freq.max, m.bounds.power.min,
                            m.bounds.power.max);
    }

    // The whole collection: tiles of a coarser zoom, in a mosaic of another size than view's.
    PortalBounds whole() const {
        const auto &b = made.metadata->bounds;
        return PortalBounds(b.time.min, b.time.max, b.freq.min, b.freq.max, b.power.min, b.power.max);
    }
};

BenchCollection &collection() {
    static BenchCollection bench;
    return bench;
}

// Per benchmark and argument: wall time of the timed parts (s), views and tiles, for the summary at the end.
struct Totals {
    double seconds = 0;
    double views = 0;
    double tiles = 0;
};
std::map<std::string, Totals> totals;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void set_threads(benchmark::State &state) {
    cv::setNumThreads(state.range(0) == 0 ? -1 : static_cast<int>(state.range(0)));
}

double assemble_and_show(zelvane::ZLSAssembler &assembler, const PortalBounds &bounds, zelvane::DisplayArea &area) {
    const uint64_t seen = assembler.status().completed;
    assembler.request_portal_bounds(bounds);
    assembler.wait_for_completion(seen, std::chrono::seconds(60));
    assembler.request_display_area(bounds, area);
    if (!area.valid) {
        throw std::runtime_error("no view");
    }
    return static_cast<double>(assembler.status().tiles_placed);
}

// Argument: OpenCV threads for the tile decoding (0: all cores).
void BM_ViewCold(benchmark::State &state) {
    auto &bench = collection();
    set_threads(state);
    double tiles = 0;
    int n = 0;
    std::unique_ptr<zelvane::ZLSAssembler> assembler;
    zelvane::DisplayArea area(kDisplay, {kDisplay.width, 100});
    for (auto _ : state) {
        // A new assembler for every view; making it and ending the last one are not part of the view.
        state.PauseTiming();
        assembler.reset();
        assembler = std::make_unique<zelvane::ZLSAssembler>(bench.backend, bench.published.basename, kDisplay,
                                                            "cold" + std::to_string(++n), bench.config);
        state.ResumeTiming();
        const auto start = Clock::now();
        const double placed = assemble_and_show(*assembler, bench.view(0.0), area);
        auto &total = totals["cold view, threads " + std::to_string(state.range(0))];
        total.seconds += since(start);
        total.views += 1;
        total.tiles += placed;
        tiles += placed;
    }
    assembler.reset();
    state.counters["tiles_per_view"] = tiles / static_cast<double>(state.iterations());
    state.counters["tiles_per_s"] = benchmark::Counter(tiles, benchmark::Counter::kIsRate);
    cv::setNumThreads(-1);
}
BENCHMARK(BM_ViewCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ViewWarmPan(benchmark::State &state) {
    auto &bench = collection();
    set_threads(state);
    zelvane::ZLSAssembler assembler(bench.backend, bench.published.basename, kDisplay, "warm", bench.config);
    zelvane::DisplayArea area(kDisplay, {kDisplay.width, 100});
    assemble_and_show(assembler, bench.view(0.0), area);
    double tiles = 0;
    int step = 0;
    for (auto _ : state) {
        // Back and forth by a tenth of the view, so that every pan is new to the assembler.
        step = (step + 1) % 10;
        const auto start = Clock::now();
        const double placed = assemble_and_show(assembler, bench.view(0.1 * (step < 5 ? step : 10 - step)), area);
        auto &total = totals["warm pan, threads " + std::to_string(state.range(0))];
        total.seconds += since(start);
        total.views += 1;
        total.tiles += placed;
        tiles += placed;
    }
    state.counters["tiles_per_view"] = tiles / static_cast<double>(state.iterations());
    state.counters["tiles_per_s"] = benchmark::Counter(tiles, benchmark::Counter::kIsRate);
    cv::setNumThreads(-1);
}
// A running assembler jumping between the level-0 view and the whole collection: every view's tiles are new to it
// (fetched and decoded), in a mosaic of another size than the last: the cold view of an Explorer in use.
void BM_ViewJump(benchmark::State &state) {
    auto &bench = collection();
    set_threads(state);
    zelvane::ZLSAssembler assembler(bench.backend, bench.published.basename, kDisplay, "jump", bench.config);
    zelvane::DisplayArea area(kDisplay, {kDisplay.width, 100});
    assemble_and_show(assembler, bench.whole(), area);
    double tiles = 0;
    bool near = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double placed = assemble_and_show(assembler, near ? bench.view(0.0) : bench.whole(), area);
        near = !near;
        auto &total = totals["jump view, threads " + std::to_string(state.range(0))];
        total.seconds += since(start);
        total.views += 1;
        total.tiles += placed;
        tiles += placed;
    }
    state.counters["tiles_per_view"] = tiles / static_cast<double>(state.iterations());
    state.counters["tiles_per_s"] = benchmark::Counter(tiles, benchmark::Counter::kIsRate);
    cv::setNumThreads(-1);
}
BENCHMARK(BM_ViewJump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK(BM_ViewWarmPan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// Baseline: the tiles of the cold view, each read with pread and both PNG images decoded, on one thread.
void BM_PreadPngBaseline(benchmark::State &state) {
    auto &bench = collection();
    zelvane::ZLSAssembler probe(bench.backend, bench.published.basename, kDisplay, "probe", bench.config);
    zelvane::DisplayArea area(kDisplay, {kDisplay.width, 100});
    assemble_and_show(probe, bench.view(0.0), area);
    const zelvane::Slice slice = probe.status().slice;
    std::vector<std::shared_ptr<zelvane::ZelMetadatum>> records;
    for (int64_t ti = slice.ti_min; ti <= slice.ti_max; ++ti) {
        for (int64_t fi = slice.fi_min; fi <= slice.fi_max; ++fi) {
            auto found = bench.index->find(std::make_shared<zelvane::ZelMetadatum>(ti, fi, slice.tz, slice.fz));
            if (found != bench.index->end()) {
                records.push_back(*found);
            }
        }
    }
    std::map<uint64_t, int> files;
    for (const auto &record : records) {
        if (files.count(record->file) == 0) {
            files[record->file] = ::open(bench.data_file(record->file).c_str(), O_RDONLY);
        }
    }
    std::vector<uint8_t> bytes;
    cv::Mat image;
    cv::Mat mask;
    double tiles = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto &record : records) {
            bytes.resize(record->sizeBytes);
            if (::pread(files[record->file], bytes.data(), bytes.size(), static_cast<off_t>(record->startByte)) !=
                static_cast<ssize_t>(bytes.size())) {
                state.SkipWithError("short read");
                return;
            }
            const zelvane::ZLSTile &tile = *zelvane::GetZLSTile(bytes.data());
            cv::imdecode(cv::Mat(1, static_cast<int>(tile.max_image()->size()), CV_8UC1,
                                 const_cast<uint8_t *>(tile.max_image()->data())),
                         cv::IMREAD_GRAYSCALE, &image);
            cv::imdecode(
                cv::Mat(1, static_cast<int>(tile.mask()->size()), CV_8UC1, const_cast<uint8_t *>(tile.mask()->data())),
                cv::IMREAD_GRAYSCALE, &mask);
            benchmark::DoNotOptimize(image.data);
            tiles += 1;
        }
        auto &total = totals["baseline pread + PNG decode, one thread"];
        total.seconds += since(start);
        total.views += 1;
        total.tiles += static_cast<double>(records.size());
    }
    for (const auto &[n, fd] : files) {
        ::close(fd);
    }
    state.counters["tiles_per_view"] = tiles / static_cast<double>(state.iterations());
    state.counters["tiles_per_s"] = benchmark::Counter(tiles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreadPngBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto baseline = totals.find("baseline pread + PNG decode, one thread");
    const double baseline_rate = baseline == totals.end() ? 0.0 : baseline->second.tiles / baseline->second.seconds;
    std::printf("\n%-42s %10s %12s %10s\n", "1920 x 1080 view", "ms/view", "tiles/s", "vs base");
    for (const auto &[name, total] : totals) {
        const double rate = total.tiles / total.seconds;
        std::printf("%-42s %10.2f %12.0f %10.2f\n", name.c_str(), 1e3 * total.seconds / total.views, rate,
                    baseline_rate > 0 ? rate / baseline_rate : 0.0);
    }
    return 0;
}
