// One job of the standard test files, run to its end in a process of its own, for the tests that kill such a
// process. Arguments: [--iq] [--blocks N] [--kill-after-us N]. The share folder comes from ZELVANE_SHARE and must
// hold the raw files already. Prints "stage NAME" at every change of stage and "state NAME" at the end; exits 0 when
// the job completed.
#include "engine_fixtures.h"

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
    long long kill_after_us = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--iq") {
            iq = true;
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = std::atoll(argv[++i]);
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
    options.on_stage = [](JobStage stage) {
        std::printf("stage %s\n", job_stage_name(stage).c_str());
        std::fflush(stdout);
    };
    Engine engine(nullptr, options);
    if (kill_after_us >= 0) {
        std::thread([kill_after_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
            std::raise(SIGKILL);
        }).detach();
    }
    engine.start(files, test::job_params(iq));
    engine.wait_until_idle(std::chrono::minutes(5));
    std::printf("state %s\n", job_state_name(engine.state()).c_str());
    if (engine.state() != JobState::COMPLETED) {
        std::printf("error %s\n", engine.status().error_text().c_str());
    }
    std::fflush(stdout);
    return engine.state() == JobState::COMPLETED ? 0 : 1;
}
