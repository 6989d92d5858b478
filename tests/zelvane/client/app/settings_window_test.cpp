// The settings window under a real GUI: a choice written to the configuration file survives a restart, the test tone
// follows its buttons and sliders, local data is deleted only inside its directory, enabling an HTTP backend never
// waits for a busy start-up run, and removing an HTTP backend closes its views and stops it.
#include "zelvane/client/app/settings_window.h"

#include "zelvane/client/app/test_tone_device.h"
#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/item_rects.h"

#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/noted_click.h"
#include "support/scoped_env.h"
#include "support/share_dir_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The application around the window: open views per backend, registered backends, and start-up runs that the test
// holds up as if they waited for a login.
class FakeHost : public SettingsHost {
public:
    ~FakeHost() override {
        release_runs();
        for (auto &run : runs) {
            run.join();
        }
    }

    void reload_portal_configs() override { ++reloads; }
    std::vector<std::string> portals_of_backend(const std::string &backend_name) override {
        const auto found = portals.find(backend_name);
        return found == portals.end() ? std::vector<std::string>() : found->second;
    }
    void close_portal(const std::string &collect_id) override { closed.push_back(collect_id); }
    void start_init_backends() override {
        std::lock_guard lock(mutex);
        ++busy_runs;
        runs.emplace_back([this] {
            std::unique_lock held(mutex);
            wake.wait(held, [this] { return released; });
            --busy_runs;
        });
    }
    bool init_backends_busy() override {
        std::lock_guard lock(mutex);
        return busy_runs > 0;
    }
    bool remove_backend(const std::string &key) override {
        const auto found = backends.find(key);
        if (found == backends.end()) {
            return false;
        }
        found->second->request_stop();
        backends.erase(found);
        return true;
    }

    BackendMap registered_backends() override { return BackendMap(backends.begin(), backends.end()); }

    void release_runs() {
        std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }

    int reloads = 0;
    std::map<std::string, std::vector<std::string>> portals;
    std::vector<std::string> closed;
    std::map<std::string, std::shared_ptr<BaseBackendClient>> backends;
    int runs_started() const { return static_cast<int>(runs.size()); }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    int busy_runs = 0;
    std::vector<std::thread> runs;
};

// The Explorer's window at its default size, where the settings window must be readable.
GuiSettings main_window_size(GuiSettings settings) {
    settings.client_width = 1200;
    settings.client_height = 800;
    return settings;
}

class SettingsWindowTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        Config::create_instance();
        clear_item_rects();
        tone = std::make_unique<TestToneDevice>();
        wizard = std::make_unique<AddBackendWizard>([this](const std::shared_ptr<BaseBackendClient> &backend) {
            host.backends[md5_hex(backend->get_name())] = backend;
        });
        window = std::make_unique<SettingsWindow>(host, *wizard, *tone);
    }
    void TearDown() override {
        window.reset();
        wizard.reset();
        tone.reset();
        for (auto &[key, backend] : host.backends) {
            backend->request_stop();
        }
        host.backends.clear();
        Config::release_instance();
        clear_loggers();
    }

    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 800));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        window->show(open);
        ImGui::End();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            harness.frame([this] { draw(); });
        }
    }
    void click(const std::string &name) {
        test::click_noted_in(harness, name, [this] { draw(); });
    }
    cv::Mat screenshot(const std::string &name) {
        const cv::Mat shot = harness.capture([this] { draw(); });
        test::GuiHarness::save_screenshot(shot, name);
        return shot;
    }
    std::string config_file_text() const {
        std::ifstream in(config_file_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    test::TempDir fonts;
    test::GuiHarness harness{"client", main_window_size(test::program_font_settings(fonts.path()))};
    FakeHost host;
    std::unique_ptr<TestToneDevice> tone;
    std::unique_ptr<AddBackendWizard> wizard;
    std::unique_ptr<SettingsWindow> window;
    bool open = true;
};

TEST_F(SettingsWindowTest, ChoicesAreWrittenAndSurviveARestart) {
    frames(3);
    screenshot("settings_window");
    ASSERT_NE(Config::snapshot()->client_portal_colormap, 4);
    click("colormap");
    click("RAINBOW");
    click("direction");
    click("direction 5");
    click("dark mode");
    EXPECT_EQ(host.reloads, 3);
    const auto written = Config::snapshot();
    EXPECT_EQ(written->client_portal_colormap, 4);
    EXPECT_EQ(written->client_portal_time_direction, 5);
    EXPECT_FALSE(written->imgui_enable_dark_mode);
    EXPECT_NE(config_file_text().find("colormap: 4"), std::string::npos) << config_file_path() << config_file_text();
    screenshot("settings_window_light");

    Config::release_instance();
    Config::create_instance();
    const auto reloaded = Config::snapshot();
    EXPECT_EQ(reloaded->client_portal_colormap, 4);
    EXPECT_EQ(reloaded->client_portal_time_direction, 5);
    EXPECT_FALSE(reloaded->imgui_enable_dark_mode);

    click("OK");
    EXPECT_FALSE(open);
}

TEST_F(SettingsWindowTest, TestToneStopsWhenItsButtonOrASliderIsUsed) {
    if (!tone->is_open()) {
        GTEST_SKIP() << "no SDL audio device";
    }
    frames(3);
    EXPECT_EQ(window->audible_min(), 20.0f);
    EXPECT_EQ(window->audible_max(), 10000.0f);
    click("test##min");
    EXPECT_TRUE(tone->is_playing());
    EXPECT_TRUE(noted_item_rect("Stop##min").has_value());
    click("test##min");
    EXPECT_FALSE(tone->is_playing());

    click("test##max");
    EXPECT_TRUE(tone->is_playing());
    // A click on the minimum slider moves it: the tone stops and the new minimum is written.
    const auto slider = noted_item_rect("audible min");
    ASSERT_TRUE(slider.has_value());
    harness.click(slider->x0 + 100.0f, slider->center_y(), [this] { draw(); });
    frames(1);
    EXPECT_FALSE(tone->is_playing());
    EXPECT_NE(Config::snapshot()->client_portal_audible_range_min, 20.0f);
    EXPECT_TRUE(noted_item_rect("Test##max").has_value());
    // The slider's upper end is the maximum less 1000. The noted rectangle holds the label after the slider's frame.
    float label_width = 0.0f;
    harness.frame([&] {
        draw();
        label_width = ImGui::CalcTextSize("Minimum Audible Frequency (Hz)").x + ImGui::GetStyle().ItemInnerSpacing.x;
    });
    harness.click(slider->x1 - label_width - 1.0f, slider->center_y(), [this] { draw(); });
    EXPECT_LE(Config::snapshot()->client_portal_audible_range_min, 9000.0f);
    EXPECT_GT(Config::snapshot()->client_portal_audible_range_min, 8000.0f);
}

// Without a playback device Test says why it is silent, rather than doing nothing.
TEST_F(SettingsWindowTest, TestSaysWhyItCannotPlayWithoutADevice) {
    window.reset();
    tone.reset();
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "no_such_driver"};
    tone = std::make_unique<TestToneDevice>();
    window = std::make_unique<SettingsWindow>(host, *wizard, *tone);
    ASSERT_FALSE(tone->is_open());
    frames(3);
    EXPECT_FALSE(noted_item_rect("cannot play tone").has_value());
    click("test##min");
    frames(1);
    EXPECT_FALSE(tone->is_playing());
    EXPECT_TRUE(noted_item_rect("Test##min").has_value());
    EXPECT_TRUE(noted_item_rect("cannot play tone").has_value());
    screenshot("settings_window_cannot_play");
}

TEST_F(SettingsWindowTest, RemovingALocalBackendDeletesOnlyChosenFilesInsideItsDirectory) {
    const std::string basename = "0123456789abcdef0123456789abcdef";
    const fs::path data = dir / "data";
    const fs::path outside = dir / "elsewhere";
    write_file(data / "downloads" / "blc00_guppi_58132_51093_DIAG_PSR_J0332+5434_0001.0000.raw", "raw");
    write_file(data / "public" / (basename + ".zlm"), "zlm");
    write_file(data / "prep" / (basename + ".chk"), "chk");
    {
        auto lock = Config::lock_record();
        auto config = Config::config_struct();
        config->server_local_backends.emplace_back("data", data.string(), true);
        config->server_local_backends.emplace_back("a", (dir / "a").string(), true);
        config->server_current_local_backend = 2;
    }
    // After the inventory was taken, the prep folder is swapped for a link to a folder outside the data directory.
    write_file(outside / (basename + ".chk"), "keep me");
    fs::remove_all(data / "prep");
    fs::create_directory_symlink(outside, data / "prep");

    frames(3);
    click("remove local 1");
    ASSERT_TRUE(window->delete_dialog_open());
    click("delete downloads");
    click("delete prep");
    screenshot("settings_delete_data_directory");
    click("Remove");
    // The file outside is refused: it stays, the failure is shown and the entry is kept.
    EXPECT_TRUE(fs::exists(outside / (basename + ".chk")));
    EXPECT_TRUE(fs::is_empty(data / "downloads"));
    ASSERT_EQ(window->delete_failures().size(), 1u);
    EXPECT_EQ(Config::snapshot()->server_local_backends.size(), 3u);
    EXPECT_TRUE(window->delete_dialog_open());
    screenshot("settings_delete_refused");

    // Without the prep choice the entry goes; the current backend moves up with its row.
    click("delete prep");
    click("Remove");
    EXPECT_FALSE(window->delete_dialog_open());
    const auto config = Config::snapshot();
    ASSERT_EQ(config->server_local_backends.size(), 2u);
    EXPECT_EQ(config->server_local_backends[1].name, "a");
    EXPECT_EQ(config->server_current_local_backend, 1);
    EXPECT_TRUE(fs::exists(data / "public" / (basename + ".zlm")));
    EXPECT_EQ(config_file_text().find("name: data"), std::string::npos);
}

// Removing a row keeps the Engine's current data directory on its entry, or on a neighbour when the row was its own.
struct CurrentRowCase {
    int current;
    int removed;
    int current_after;
    std::vector<std::string> names_after;
};

TEST_F(SettingsWindowTest, RemovingARowKeepsTheCurrentLocalBackendOnAnEntry) {
    const CurrentRowCase cases[] = {
        {1, 1, 1, {"a", "c"}}, // the current row in the middle: the next entry takes its place
        {2, 2, 1, {"a", "b"}}, // the current row at the end: the one above takes its place
        {2, 0, 1, {"b", "c"}}, // a row above the current one
        {0, 2, 0, {"a", "b"}}, // a row below it
    };
    for (const CurrentRowCase &c : cases) {
        SCOPED_TRACE("current " + std::to_string(c.current) + ", removed " + std::to_string(c.removed));
        {
            auto lock = Config::lock_record();
            auto config = Config::config_struct();
            config->server_local_backends.clear();
            for (const char *name : {"a", "b", "c"}) {
                fs::create_directories(dir / name);
                config->server_local_backends.emplace_back(name, (dir / name).string(), false);
            }
            config->server_current_local_backend = c.current;
        }
        frames(2);
        click("remove local " + std::to_string(c.removed));
        ASSERT_TRUE(window->delete_dialog_open());
        click("Remove");
        EXPECT_FALSE(window->delete_dialog_open());
        std::vector<std::string> names;
        // The snapshot is a private copy: kept in a local for as long as the loop reads it.
        const auto after = Config::snapshot();
        for (const auto &entry : after->server_local_backends) {
            names.push_back(entry.name);
        }
        EXPECT_EQ(names, c.names_after);
        EXPECT_EQ(Config::snapshot()->server_current_local_backend, c.current_after);
        // The written file reads back without a complaint about the index.
        Config::release_instance();
        Config::create_instance();
        EXPECT_EQ(config_error_text().find("current_local_backend"), std::string::npos) << config_error_text();
        EXPECT_EQ(Config::snapshot()->server_current_local_backend, c.current_after);
    }
}

TEST_F(SettingsWindowTest, BackendRowsAddedWhileTheWindowIsOpenAreNotCut) {
    frames(3);
    // Long entries arrive while the window is open, as the add-backend wizard enters them.
    const std::string name = "Observatory archive disk number seven";
    const fs::path folder = dir / "a folder with a rather long name" / "and another one below it";
    fs::create_directories(folder);
    {
        auto lock = Config::lock_record();
        auto config = Config::config_struct();
        config->server_local_backends.emplace_back(name, folder.string(), false);
        config->server_http_backends.emplace_back(false, "collections.observatory.example.org", 65432, "", false,
                                                  30000);
    }
    frames(3);
    screenshot("settings_long_rows");
    const std::size_t local = Config::snapshot()->server_local_backends.size() - 1;
    // The window, grown with its rows, stays on the screen.
    const auto last = noted_item_rect("remove local " + std::to_string(local));
    ASSERT_TRUE(last.has_value());
    EXPECT_LE(last->x1, 1200.0f);
    // Each cell's contents end before the next cell's begin: nothing is drawn over or cut by its neighbour.
    const std::vector<std::vector<std::string>> rows = {
        {"local name", "local directory", "local used", "remove local"},
        {"http status", "http protocol", "http host", "http port", "remove http"}};
    for (const auto &cells : rows) {
        const std::string index = cells[0].rfind("local", 0) == 0 ? std::to_string(local) : "0";
        for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
            const auto left = noted_item_rect(cells[c] + " " + index);
            const auto right = noted_item_rect(cells[c + 1] + " " + index);
            ASSERT_TRUE(left && right) << cells[c];
            EXPECT_LE(left->x1, right->x0) << cells[c] << " runs into " << cells[c + 1];
        }
    }
}

TEST_F(SettingsWindowTest, EnablingAnHttpBackendNeverWaitsForABusyStartUpRun) {
    {
        auto lock = Config::lock_record();
        auto config = Config::config_struct();
        config->server_http_backends.emplace_back(false, "data.example.org", 8080, "", true, 30000);
        config->server_http_backends.back().enable = false;
    }
    host.start_init_backends(); // a start-up run still busy
    ASSERT_TRUE(host.init_backends_busy());
    frames(3);
    click("http status 0");
    // The frames came back although the runs hold on; the popup shows while they do.
    EXPECT_TRUE(Config::snapshot()->server_http_backends[0].enable);
    EXPECT_TRUE(window->reinitialising());
    EXPECT_EQ(host.runs_started(), 2);
    screenshot("settings_initializing_backends");
    host.release_runs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (host.init_backends_busy() && std::chrono::steady_clock::now() < deadline) {
        frames(1);
    }
    frames(2);
    EXPECT_FALSE(window->reinitialising());
    EXPECT_NE(config_file_text().find("enable: true"), std::string::npos);
}

// A server switched off in its list-error popup ("Disable": this session only, its entry still enabled) reads
// "Disabled" in its row as in its tab, and the row switches it on again: listed anew, no new start-up run.
TEST_F(SettingsWindowTest, AnHttpBackendDisabledInItsPopupIsShownAndEnabledAgainHere) {
    HttpBackendConfig entry(false, "127.0.0.1", 9, "", false, 1000);
    {
        auto lock = Config::lock_record();
        Config::config_struct()->server_http_backends.push_back(entry);
    }
    auto backend = std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(entry.name), entry);
    backend->set_enabled(false);
    backend->mark_query_done();
    host.backends[md5_hex(entry.name)] = backend;
    frames(3);
    screenshot("settings_http_disabled_in_popup");
    click("http status 0");
    EXPECT_TRUE(backend->is_enabled() || backend->get_query_state() != DONE) << "listed again";
    EXPECT_TRUE(Config::snapshot()->server_http_backends.at(0).enable);
    EXPECT_EQ(host.runs_started(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (backend->get_query_state() == RUNNING && std::chrono::steady_clock::now() < deadline) {
        frames(1);
    }
    // Nothing answers on port 9: the listing fails, which its tab shows as an error, not "Disabled".
    EXPECT_EQ(backend->get_query_state(), FAILED);

    // Switched off here, its tab says "Disabled" too; the entry is off for the next start.
    frames(2);
    click("http status 0");
    frames(1);
    EXPECT_FALSE(backend->is_enabled());
    EXPECT_EQ(backend->get_query_state(), DONE);
    EXPECT_FALSE(Config::snapshot()->server_http_backends.at(0).enable);
}

TEST_F(SettingsWindowTest, RemovingAnHttpBackendClosesItsViewsAndStopsIt) {
    HttpBackendConfig entry(false, "127.0.0.1", 9, "", false, 1000);
    {
        auto lock = Config::lock_record();
        Config::config_struct()->server_http_backends.push_back(entry);
    }
    auto backend = std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(entry.name), entry);
    host.backends[md5_hex(entry.name)] = backend;
    host.portals[entry.name] = {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
    frames(3);
    click("remove http 0");
    ASSERT_TRUE(window->remove_dialog_open());
    screenshot("settings_remove_http_backend");
    click("Remove##http");
    EXPECT_EQ(host.closed, host.portals[entry.name]);
    EXPECT_TRUE(host.backends.empty());
    EXPECT_TRUE(backend->stop_is_requested());
    EXPECT_TRUE(Config::snapshot()->server_http_backends.empty());
}

} // namespace
} // namespace zelvane
