// Tile reads from a local collection (a real one, made by the Engine's stages from synthetic raw files): every
// spectrogram tile of the collection read through the local backend with digest checks on and off. The baseline in
// the same program reads the same byte ranges with a bare pread on one open file: the floor of any tile read.
// vs_pread is the backend's rate (all threads together) over the baseline's single-threaded rate.
#include <benchmark/benchmark.h>

#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/temp_dir.h"
#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zelvane::test::published_collection;

// Built once, on the first call to setup(). It publishes a copy of the collection into a temporary
// directory and opens two local backends over it: index 0 with digest checks off, index 1 with
// them on. It then keeps backend 0's tile records for every benchmark, and throws if the two
// backends loaded indexes of different sizes.
struct Setup {
    zelvane::test::TempDir dir;
    std::shared_ptr<zelvane::LocalBackendClient> backends[2]; // without, with digest checks
    std::shared_ptr<const zelvane::ZelMetadatumSet> records;
    std::string basename;

    Setup() {
        // Registers the explorer logger names only when "Local" is not yet among them, so they are
        // not added twice.
        auto names = zelvane::logger_names();
        if (std::find(names.begin(), names.end(), "Local") == names.end())
            zelvane::add_explorer_logger_names();
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        const auto &made = published_collection(false);
        basename = made.basename;
        zelvane::test::publish_copy(made, dir.path());
        zelvane::test::use_known_central_hash(made.zlc_hash);
        for (int check = 0; check < 2; ++check) {
            zelvane::LocalBackendConfig entry;
            entry.name = check ? "checked" : "unchecked";
            entry.data_directory = dir.path().string();
            // The loop index doubles as the slot in backends, so slot 1 is the checked backend.
            entry.check_data_hash = check == 1;
            auto backend = std::make_shared<zelvane::LocalBackendClient>(
                std::make_shared<zelvane::LocalAuthenticator>(entry.name), entry);
            // Both steps run in the background: each loop polls every millisecond until the state
            // leaves RUNNING, so the load starts only after the query has finished.
            backend->query_zlcs();
            while (backend->get_query_state() == zelvane::RUNNING)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            backend->load_collection(
                std::make_shared<zelvane::CollectionROI>(basename, zelvane_plugins::PortalBounds()));
            while (backend->get_load_state() == zelvane::RUNNING)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Joins the load worker before the backend is stored, so no load thread is still
            // running when timing starts.
            backend->join_load_worker();
            backends[check] = backend;
        }
        // Only the sizes of the two indexes are compared, not their contents; both benchmarks read
        // these same records.
        records = backends[0]->get_zls_metadata(basename);
        if (backends[1]->get_zls_metadata(basename)->size() != records->size())
            throw std::runtime_error("the two backends loaded different indexes");
    }
};

// A function-local static: it is built on the first call and then shared, including by the four
// threads of the threaded run.
Setup &setup() {
    static Setup instance;
    return instance;
}

// Written only by BM_BarePread and 0 until it runs. Because that benchmark is registered first it
// runs first; if it is filtered out, vs_pread is never reported.
double baseline_rate = 0.0;

// The two rate counters are divided by the run's time. tile_bytes is the mean bytes per tile, so
// 64e6 bytes over 1000 tiles gives 64000. The max guards an empty index against division by zero.
void report(benchmark::State &state, int64_t tiles, int64_t bytes) {
    state.counters["tiles_per_s"] = benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) * 1e-6, benchmark::Counter::kIsRate);
    state.counters["tile_bytes"] = benchmark::Counter(
        static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(tiles, 1)), benchmark::Counter::kAvgThreads);
}

void BM_BarePread(benchmark::State &state) {
    auto &s = setup();
    // The data file with index 0 inside the published "public" folder.
    const std::string path = zelvane::get_zls_path((s.dir.path() / "public").string(), s.basename, 0, false);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the collection's data file");
        return;
    }
    std::vector<uint8_t> out;
    int64_t tiles = 0;
    int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto &record : *s.records) {
            // Resized per record, so each pread fills exactly one tile's byte range.
            out.resize(record->sizeBytes);
            bytes += ::pread(fd, out.data(), record->sizeBytes, static_cast<off_t>(record->startByte));
            ++tiles;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // One clock span over all iterations, so baseline_rate is tiles per wall-clock second on this
    // single thread.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    baseline_rate = static_cast<double>(tiles) / seconds;
    report(state, tiles, bytes);
}

// Arg: 0 digest checks off, 1 on.
void BM_BackendGetZls(benchmark::State &state) {
    auto &s = setup();
    // Arg 0 picks the unchecked backend, 1 the checked one.
    auto &backend = *s.backends[state.range(0)];
    std::vector<uint8_t> out;
    int64_t tiles = 0;
    int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto &record : *s.records) {
            backend.get_zls(s.basename, record, out);
            bytes += static_cast<int64_t>(out.size());
            ++tiles;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Measured per thread. Google Benchmark sums user counters over threads unless told otherwise,
    // so in the 4-thread run vs_pread adds up the four threads' rates.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, tiles, bytes);
    if (baseline_rate > 0)
        state.counters["vs_pread"] = static_cast<double>(tiles) / seconds / baseline_rate;
}

// Registered before BM_BackendGetZls, so baseline_rate is set before the backend runs read it.
BENCHMARK(BM_BarePread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_BackendGetZls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
// Assembler threads read at once: each call opens its own handle, so reads spread over the cores.
BENCHMARK(BM_BackendGetZls)->Arg(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

} // namespace

// Supplies main, which runs the benchmarks in registration order.
BENCHMARK_MAIN();
