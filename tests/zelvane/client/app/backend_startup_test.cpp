// The start-up runs as the settings window asks for them: a request that meets a run just ending keeps the window's
// busy flag raised until a run has gone over the configuration it was made for.
#include "zelvane/client/app/backend_startup.h"

#include "zelvane/client/app/backend_registry.h"
#include "zelvane/client/app/unexpected_errors.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include "support/log_capture.h"
#include "support/share_dir_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

class BackendStartupTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        // Hundreds of runs: their lines would fill the console.
        set_sink_level(0, 4);
        Config::create_instance();
        // No backend needs the public backend, so no run waits for a login.
        set_local_backends({});
        logger = get_logger("Client");
        errors = std::make_unique<UnexpectedErrors>(logger);
        startup = std::make_unique<BackendStartup>(logger, registry, *errors, [] { return 0; });
    }
    void TearDown() override {
        startup.reset();
        registry.remove_all(*logger);
        errors.reset();
        Config::release_instance();
        clear_loggers();
    }

    static void set_local_backends(std::vector<LocalBackendConfig> entries) {
        Config::update([&](ConfigStruct &live) {
            live.server_local_backends = std::move(entries);
            live.server_http_backends.clear();
        });
    }

    std::shared_ptr<spdlog::logger> logger;
    BackendRegistry registry;
    std::unique_ptr<UnexpectedErrors> errors;
    std::unique_ptr<BackendStartup> startup;
};

// The settings window waits while its request is pending and then expects the backend it enabled to be there. A
// request made just as an earlier run ended once found the flag lowered by that run's end and the backend not yet
// registered. Each try enters the backend into the configuration at the end of such a run (after it read the
// configuration) and makes the request a little later each time, sweeping it across the run's last steps.
TEST_F(BackendStartupTest, ASettingsRequestMeetingARunAtItsEndIsNeverLost) {
    const fs::path data = dir / "data";
    fs::create_directories(data / "public");
    LocalBackendConfig entry("enabled in the settings", data.string(), false);
    entry.enable = true;
    const std::string key = md5_hex(entry.name);

    std::atomic<bool> armed{false};
    std::atomic<bool> ending{false};
    test::LogCapture log({"Client"});
    log.set_line_observer([&](const std::string &line) {
        if (line.find("Initializing backends complete") != std::string::npos && armed.exchange(false)) {
            set_local_backends({entry});
            ending = true;
        }
    });
    constexpr int TRIES = 600;
    int lost = 0;
    for (int i = 0; i < TRIES && lost == 0; ++i) {
        registry.remove(key);
        set_local_backends({});
        ending = false;
        armed = true;
        startup->request_run(); // a run with nothing to do
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ending && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(ending) << "try " << i << ": the run never ended";
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(25 * (i % 120));
        while (std::chrono::steady_clock::now() < until) {
        }
        startup->request_settings_run();
        while (startup->settings_run_pending() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ASSERT_FALSE(startup->settings_run_pending()) << "try " << i << ": the run never ended";
        if (!registry.contains(key)) {
            ++lost;
            ADD_FAILURE() << "try " << i << ": the window stopped waiting before the backend was registered";
        }
    }
    EXPECT_EQ(errors->text(), "");
}

} // namespace
} // namespace zelvane
