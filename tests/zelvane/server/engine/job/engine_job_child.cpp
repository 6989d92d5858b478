// One job of the standard test files, run to its end in a process of its own, for the tests that kill such a
// process. Arguments: [--iq] [--blocks N] [--bin HZ] [--kill-stage NAME --kill-occurrence K] [--kill-after-us N]: the
// process kills itself (SIGKILL) N microseconds after the job entered stage NAME for the K-th time, or after the
// start; with [--kill-checkpoint C] in place of the delay, as the C-th checkpoint after that entry begins to be
// written. --bin sets the frequency resolution (else the tests' usual one). The share folder comes from ZELVANE_SHARE
// and must hold the raw files already. Prints "stage NAME MICROSECONDS" at every change of stage and "state NAME
// MICROSECONDS" at the end (times since the job was started); exits 0 when the job completed.
#include "engine_fixtures.h"

#include "zelvane/server/engine/checkpoint_file.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    using namespace zelvane;
    bool iq = false;
    int64_t blocks = 4;
    float bin_hz = test::JOB_BIN_HZ;
    long long kill_after_us = -1;
    std::string kill_stage;
    int kill_occurrence = 1;
    int kill_checkpoint = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--iq") {
            iq = true;
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = std::atoll(argv[++i]);
        } else if (arg == "--bin" && i + 1 < argc) {
            bin_hz = static_cast<float>(std::atof(argv[++i]));
        } else if (arg == "--kill-stage" && i + 1 < argc) {
            kill_stage = argv[++i];
        } else if (arg == "--kill-occurrence" && i + 1 < argc) {
            kill_occurrence = std::atoi(argv[++i]);
        } else if (arg == "--kill-checkpoint" && i + 1 < argc) {
            kill_checkpoint = std::atoi(argv[++i]);
        } else if (arg == "--kill-after-us" && i + 1 < argc) {
            kill_after_us = std::atoll(argv[++i]);
        }
    }
    const char *share = std::getenv("ZELVANE_SHARE");
    if (share == nullptr) {
        std::fprintf(stderr, "ZELVANE_SHARE is not set\n");
        return 2;
    }
    test::EngineConfig config(share);
    set_sink_level(0, 6); // the parent reads only the lines below
    const ODAFileSet files = test::job_file_entries(config.downloads(), test::standard_job_files(blocks));
    EngineOptions options = test::test_engine_options();
    const auto kill_later = [](long long us) {
        if (us <= 0) {
            std::raise(SIGKILL);
        }
        std::thread([us] {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            std::raise(SIGKILL);
        }).detach();
    };
    const auto t0 = std::chrono::steady_clock::now();
    int seen = 0;
    std::string current_stage; // written before the stage's work begins, read by the checkpoint hook of that work
    options.on_stage = [&](JobStage stage) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("stage %s %lld\n", job_stage_name(stage).c_str(), static_cast<long long>(us));
        std::fflush(stdout);
        if (kill_after_us >= 0 && job_stage_name(stage) == kill_stage && ++seen == kill_occurrence) {
            kill_later(kill_after_us);
        }
        current_stage = job_stage_name(stage);
        if (kill_checkpoint > 0 && job_stage_name(stage) == kill_stage && ++seen == kill_occurrence) {
            // Only checkpoints of that stage count: the kill never falls into the next one.
            set_checkpoint_write_hook([&current_stage, kill_stage, kill_checkpoint, writes = 0]() mutable {
                std::printf("checkpoint %s\n", current_stage.c_str());
                std::fflush(stdout);
                if (current_stage == kill_stage && ++writes == kill_checkpoint) {
                    std::raise(SIGKILL);
                }
            });
        }
    };
    Engine engine(nullptr, options);
    if (kill_after_us >= 0 && kill_stage.empty()) {
        kill_later(kill_after_us);
    }
    JobParams params = test::job_params(iq);
    params.desired_bin_size = bin_hz;
    engine.start(files, params);
    engine.wait_until_idle(std::chrono::minutes(5));
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("state %s %lld\n", job_state_name(engine.state()).c_str(), static_cast<long long>(us));
    if (engine.state() != JobState::COMPLETED) {
        std::printf("error %s\n", engine.status().error_text().c_str());
    } else if (!engine.status().error_text().empty()) {
        std::printf("notice %s\n", engine.status().error_text().c_str());
    }
    std::fflush(stdout);
    return engine.state() == JobState::COMPLETED ? 0 : 1;
}
