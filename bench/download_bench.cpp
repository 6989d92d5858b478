// Raw-file download speed from nginx on loopback, MD5 checks included, with the curl program fetching the same
// files in the same run as the baseline; prints the ratio at the end.
#include "zelvane/server/engine/raw_file_downloader.h"

#include "support/capture_logger.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/server/engine/download_stage_host.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

// Four files of 256 MiB (268435456 bytes) each, so every timed pass moves 1 GiB.
constexpr int FILES = 4;
constexpr int64_t FILE_BYTES = 256ll << 20;

// The served files, their catalogue entries with MD5 sums, and an nginx server over them, built
// once and shared by all the benchmarks.
struct BenchFiles {
    zelvane::test::TempDir dir;
    fs::path served = dir / "served";
    fs::path downloads = dir / "downloads";
    zelvane::ODAFileSet files;
    std::unique_ptr<zelvane::test::NginxServer> nginx;

    // Each file is filled from one generator with seed 5. The generator runs on from file to file,
    // so the four files differ but are the same on every run.
    BenchFiles() {
        fs::create_directories(served);
        std::mt19937_64 random(5);
        std::string bytes(static_cast<size_t>(FILE_BYTES), '\0');
        for (int i = 0; i < FILES; ++i) {
            // FILE_BYTES is a multiple of 8, so the word loop overwrites every byte of the buffer
            // left from the previous file.
            auto *words = reinterpret_cast<uint64_t *>(bytes.data());
            for (size_t w = 0; w < bytes.size() / 8; ++w) {
                words[w] = random();
            }
            const std::string name = "bench" + std::to_string(i) + ".raw";
            std::FILE *out = std::fopen((served / name).c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
            auto file = std::make_shared<zelvane::OpenDataArchiveFile>();
            file->index = static_cast<uint64_t>(i);
            file->size_bytes = static_cast<uint64_t>(FILE_BYTES);
            // The sum is taken from the buffer just written, and is later compared with the
            // downloaded copy.
            file->md5_sum = zelvane::md5_hex(bytes);
            files.insert(file);
        }
        // The server starts only after every file is on disk, and links need its URL, so they are
        // set afterwards.
        nginx = std::make_unique<zelvane::test::NginxServer>(served);
        int i = 0;
        for (const auto &file : files) {
            file->download_link = nginx->url() + "/bench" + std::to_string(i++) + ".raw";
        }
    }

    // Empties the downloads folder so that every pass fetches all files anew rather than finding
    // them already present.
    void clear_downloads() {
        fs::remove_all(downloads);
        fs::create_directories(downloads);
    }
};

// A function-local static: the 1 GiB of files and the server are made on the first call, outside
// any timed loop.
BenchFiles &bench_files() {
    static BenchFiles files;
    return files;
}

// A host that never asks the downloader to stop and ignores every report it receives.
class BenchHost : public zelvane::DownloadStageHost {
public:
    zelvane::StopReason stop_reason() const override { return zelvane::StopReason::CONTINUE; }
    void request_stop(zelvane::StopReason) override {}
    void set_stage(zelvane::JobStage) override {}
    void set_error_message(const std::string &) override {}
    void clear_running() override {}
};

// Rates kept for main's summary. Each stays 0 if its benchmark does not run.
double downloader_mb_per_s = 0.0;
double curl_mb_per_s = 0.0;
double curl_md5_mb_per_s = 0.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MB here is 1e6 bytes. Three iterations move 3 × 4 × 268435456 = 3221225472 bytes, about 3221 MB;
// over 10 s that gives about 322 MB/s.
void set_rate(benchmark::State &state, double total_seconds, double &kept) {
    const double bytes =
        static_cast<double>(FILES) * static_cast<double>(FILE_BYTES) * static_cast<double>(state.iterations());
    kept = bytes * 1e-6 / total_seconds;
    state.counters["MB_per_s"] = kept;
}

// The download stage over the files: transfers one at a time, each file's MD5 check beside the next transfer.
void BM_Downloader(benchmark::State &state) {
    BenchFiles &files = bench_files();
    BenchHost host;
    zelvane::test::CaptureLogger log;
    log.logger()->set_level(spdlog::level::warn);
    // Seconds are summed from its own clock around the transfer alone, so constructing the
    // downloader and clearing the folder are left out.
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        files.clear_downloads();
        zelvane::RawFileDownloader downloader(host, nullptr, "bench", zelvane::DownloadSettings{}, log.logger());
        downloader.set_downloads_dir(files.downloads);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // A result of 1 is taken as all files downloaded and verified. Any other value ends the
        // run.
        if (downloader.download_files(files.files) != 1) {
            state.SkipWithError("the download did not verify");
            break;
        }
        seconds += seconds_since(start);
    }
    set_rate(state, seconds, downloader_mb_per_s);
}
BENCHMARK(BM_Downloader)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The curl program's command line for every file, one connection, failing on HTTP errors.
std::vector<std::string> curl_arguments(const BenchFiles &files) {
    // All URLs go into a single curl invocation, each followed by its own -o path, which is named
    // after the link's file name.
    std::vector<std::string> arguments = {"--silent", "--show-error", "--fail"};
    for (const auto &file : files.files) {
        arguments.push_back(file->download_link);
        arguments.push_back("-o");
        arguments.push_back((files.downloads / fs::path(file->download_link).filename()).string());
    }
    return arguments;
}

// Baselines: the curl program fetching the same files over one connection; arg 0 without any check, arg 1 followed
// by each file's MD5 sum computed and compared (the same work done by hand).
void BM_CurlProgram(benchmark::State &state) {
    const bool check = state.range(0) != 0;
    BenchFiles &files = bench_files();
    const std::vector<std::string> arguments = curl_arguments(files);
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        files.clear_downloads();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto run = zelvane::test::run_program("/usr/bin/curl", arguments);
        // With check off, the short-circuit skips every MD5, so only curl's exit code decides.
        // Once verified is false, no further sums are computed.
        bool verified = run.exit_code == 0;
        for (const auto &file : files.files) {
            const auto path = files.downloads / fs::path(file->download_link).filename();
            verified = verified && (!check || zelvane::md5_file_hex(path.string()) == file->md5_sum);
        }
        // The clock covers curl plus, for arg 1, the hashing, so arg 1 measures fetch then check
        // in sequence.
        seconds += seconds_since(start);
        if (!verified) {
            state.SkipWithError(("curl's files did not arrive whole: " + run.err).c_str());
            break;
        }
    }
    set_rate(state, seconds, check ? curl_md5_mb_per_s : curl_mb_per_s);
}
BENCHMARK(BM_CurlProgram)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// A custom main runs all benchmarks first and then prints the comparison.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The summary needs all three rates above zero, so a filter that leaves out any of the
    // benchmarks prints no summary. For example, 800 MB/s against 1000 MB/s gives a ratio of 0.80,
    // which just meets the goal.
    if (downloader_mb_per_s > 0.0 && curl_mb_per_s > 0.0 && curl_md5_mb_per_s > 0.0) {
        std::printf("downloader %.0f MB/s with MD5 checks; curl %.0f MB/s: ratio %.2f (goal: at least 0.80); curl "
                    "then MD5 %.0f MB/s: ratio %.2f\n",
                    downloader_mb_per_s, curl_mb_per_s, downloader_mb_per_s / curl_mb_per_s, curl_md5_mb_per_s,
                    downloader_mb_per_s / curl_md5_mb_per_s);
    }
    return 0;
}
