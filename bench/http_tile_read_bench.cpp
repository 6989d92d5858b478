// A view's worth of tiles (a 1920 x 1080 view of 32 x 32 tiles: 60 x 34 requests) fetched through the HTTP backend
// from nginx on loopback with keep-alive and digest checks, in requests per second. The baseline in the same run is
// the curl program fetching the same byte ranges over one connection. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/published_collection.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/loggers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zelvane::test::published_collection;

// Each iteration of either benchmark issues this many requests (2040), and set_rate multiplies it
// by the iteration count.
constexpr int VIEW_TILES = 60 * 34;

// Built once and shared by both benchmarks, so the backend and curl read the same ranges from the
// same server; members are destroyed in reverse order, so the backend goes before the server and
// the server before dir.
struct Setup {
    zelvane::test::TempDir dir;
    std::unique_ptr<zelvane::test::NginxServer> nginx;
    std::shared_ptr<zelvane::HttpBackendClient> backend;
    std::vector<std::shared_ptr<zelvane::ZelMetadatum>> view; // the records of one view, repeated as needed
    std::string basename;
    std::string curl_config;

    Setup() {
        // The explorer logger names are added only when "Http" is not yet registered, so they are
        // never added twice.
        auto names = zelvane::logger_names();
        if (std::find(names.begin(), names.end(), "Http") == names.end())
            zelvane::add_explorer_logger_names();
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        const auto &made = published_collection(false);
        basename = made.basename;
        const auto served = zelvane::test::publish_copy(made, dir.path());
        nginx = std::make_unique<zelvane::test::NginxServer>(served);
        // The made collection's hash becomes the central answer before any query, so the backend's
        // digest checks compare tiles against it.
        zelvane::test::use_known_central_hash(made.zlc_hash);
        zelvane::HttpBackendConfig entry(false, "127.0.0.1", nginx->port(), "", true, 5000);
        backend = std::make_shared<zelvane::HttpBackendClient>(std::make_shared<zelvane::HttpAuthenticator>(entry.name),
                                                               entry);
        // query_zlcs runs in the background; the loop polls every 1 ms until the state leaves
        // RUNNING.
        backend->query_zlcs();
        while (backend->get_query_state() == zelvane::RUNNING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto request = std::make_shared<zelvane::CollectionROI>(basename, zelvane_plugins::PortalBounds());
        if (!backend->load_collection(request))
            throw std::runtime_error("the collection did not start loading");
        // IDLE is waited through as well as RUNNING, since the load may not have started when
        // load_collection returns; the worker is joined before its metadata is read.
        while (backend->get_load_state() == zelvane::RUNNING || backend->get_load_state() == zelvane::IDLE)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        backend->join_load_worker();
        const auto records = backend->get_zls_metadata(basename);
        // Cycles through the records until the view is full: with 500 records, four full passes
        // give 2000 and the fifth adds 40.
        while (view.size() < VIEW_TILES)
            for (const auto &record : *records)
                if (view.size() < VIEW_TILES)
                    view.push_back(record);
        std::string config;
        // One curl config block per tile, each writing its bytes to /dev/null, so curl fetches
        // exactly the view's ranges in order.
        for (const auto &record : view) {
            // "next" separates the transfers; one after the last would start an empty one.
            if (!config.empty())
                config += "next\n";
            config +=
                fmt::format("url = \"{}/{}-{}.zls\"\nrange = \"{}\"\noutput = \"/dev/null\"\n", nginx->url(), basename,
                            record->file, zelvane::http_range_text(record->startByte, record->sizeBytes));
        }
        // The config file lives in the temporary directory next to the served copy.
        curl_config = (dir.path() / "ranges.curl").string();
        std::ofstream(curl_config) << config;
    }
};

// The function-local static is built on the first call, so setup runs inside whichever benchmark
// starts first.
Setup &setup() {
    static Setup made;
    return made;
}

// These stay 0 when a benchmark is skipped or filtered out, and main then prints no ratio.
double backend_rate = 0.0;
double curl_rate = 0.0;

// Rate is total requests over timed seconds: 3 iterations of 2040 requests in 6 s give 1020
// requests/s.
void set_rate(benchmark::State &state, double seconds, double &store) {
    const double requests = static_cast<double>(VIEW_TILES) * static_cast<double>(state.iterations());
    store = requests / seconds;
    state.counters["requests_per_s"] = store;
}

// One assembler thread fetching the view's tiles one after another, as the assembler does.
void BM_HttpBackendView(benchmark::State &state) {
    Setup &s = setup();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        size_t bytes = 0;
        for (const auto &record : s.view) {
            std::vector<uint8_t> out;
            s.backend->get_zls(s.basename, record, out);
            // An empty buffer counts as a failed fetch; returning early leaves backend_rate at 0.
            if (out.empty()) {
                state.SkipWithError("a tile did not arrive");
                return;
            }
            bytes += out.size();
        }
        // Keeps the byte count alive so the fetch loop is not optimised away.
        benchmark::DoNotOptimize(bytes);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    set_rate(state, seconds, backend_rate);
}
BENCHMARK(BM_HttpBackendView)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the curl program fetching the same ranges over one kept-alive connection.
void BM_CurlProgramView(benchmark::State &state) {
    Setup &s = setup();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The timed span includes starting the curl process, so curl's rate bears that cost too.
        const auto run =
            zelvane::test::run_program("/usr/bin/curl", {"--silent", "--show-error", "--fail", "-K", s.curl_config});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The exit code is checked after timing; on failure the skip carries curl's error text and
        // curl_rate stays 0.
        if (run.exit_code != 0) {
            state.SkipWithError(("curl failed: " + run.err).c_str());
            return;
        }
    }
    set_rate(state, seconds, curl_rate);
}
BENCHMARK(BM_CurlProgramView)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A ratio above 1 means the backend served more requests per second than curl.
    if (backend_rate > 0.0 && curl_rate > 0.0)
        std::printf("HTTP backend %.0f requests/s with digest checks; curl %.0f requests/s: ratio %.2f\n", backend_rate,
                    curl_rate, backend_rate / curl_rate);
    return 0;
}
