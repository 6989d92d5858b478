// The wizard and settings window in the running Explorer under Xvfb: a local directory, an HTTP server and the public
// cloud backend are added from the settings window and get their tabs; a request for the public backend opens the
// wizard at its login page.
#include "zelvane/client/app/client_windows.h"

#include "zelvane/client/app/client.h"
#include "zelvane/client/app/http_login.h"
#include "zelvane/client/app/local_login.h"
#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/eula.h"
#include "zelvane/common/gui/aws_login.h"
#include "zelvane/common/gui/item_rects.h"

#include "support/cloud_test_environment.h"
#include "support/gui_harness.h"
#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/noted_click.h"
#include "support/published_collection.h"
#include "support/share_dir_fixture.h"
#include "support/xvfb_display.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

template <size_t N> void set_text(char (&field)[N], const std::string &text) {
    ASSERT_LT(text.size(), N);
    std::memcpy(field, text.c_str(), text.size() + 1);
}

class ClientWindowsTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        test::shared_xvfb();
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        clear_item_rects();
        // No public backend or central hash source left by an earlier test of this process.
        release_public_backend();
        local_login_fields() = LocalLoginFields();
        http_login_fields().reset();
        aws_login_fields() = AwsLoginFields();
        aws_login_fields().enable_alpha_logs = false;
    }
    void TearDown() override {
        harness.reset();
        windows = nullptr;
        client.reset();
        release_public_backend();
        zel_backend().start_public_backend = false;
        Config::release_instance();
        clear_loggers();
    }

    // The Explorer with one local backend that needs nothing of the public backend, its agreement accepted.
    void open(CloudSettings cloud = {}) {
        fs::create_directories(share);
        fs::create_directories(dir / "idle");
        {
            ConfigStruct defaults;
            defaults.server_local_backends = {LocalBackendConfig("idle", (dir / "idle").string(), false)};
            std::ofstream(share / CONFIG_FILE_NAME) << YAML::Dump(defaults.to_yaml()) << "\n";
        }
        Config::create_instance();
        Eula(Config::config_struct()->share_path).set_explorer_accepted(true);
        client = std::make_unique<Client>(std::move(cloud));
        windows = &client->windows();
        harness = std::make_unique<test::GuiHarness>(client->window(), &client->shell());
        hooks = client->hooks();
    }

    void frame() { harness->shell_frame(hooks); }
    bool frames_until(const std::function<bool()> &done) {
        return test::frames_until([this] { frame(); }, done);
    }
    void click(const std::string &name) {
        const int settle = 1;
        test::click_noted(
            *harness, name, [this] { frame(); }, settle);
    }
    cv::Mat shot(const std::string &name) {
        cv::Mat image = harness->capture_shell(hooks);
        test::GuiHarness::save_screenshot(image, "explorer_windows_" + name);
        return image;
    }
    // Settings > Add Backend > the type > Next: the type's page is drawn.
    void start_adding(const std::string &type) {
        client->shell().menus().show_settings = true;
        frame();
        frame();
        click("Add Backend");
        click(type);
        click("Next");
    }
    // The backend registered under the name whose first query ended; empty when none came.
    std::shared_ptr<BaseBackendClient> listed(const std::string &name) {
        std::shared_ptr<BaseBackendClient> backend;
        frames_until([&] {
            const auto backends = client->backends_snapshot();
            const auto found = backends.find(md5_hex(name));
            backend = found == backends.end() ? nullptr : found->second;
            return backend && backend->get_query_state() != RUNNING;
        });
        return backend;
    }

    test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    std::unique_ptr<Client> client;
    ClientWindows *windows = nullptr; // the Explorer's own
    std::unique_ptr<test::GuiHarness> harness;
    GuiShell::Hooks hooks;
};

TEST_F(ClientWindowsTest, EachKindOfBackendIsAddedWhileTheExplorerRuns) {
    const auto &made = test::published_collection(false);
    const fs::path data = dir / "data";
    test::publish_copy(made, data);
    const fs::path served = test::publish_copy(made, dir / "served");
    test::NginxServer server(served);
    std::string error;
    std::unique_ptr<test::CloudTestEnvironment> cloud(
        test::CloudTestEnvironment::start(ZELVANE_SOURCE_DIR, {true, true}, error));
    ASSERT_NE(cloud, nullptr) << error;
    cloud->create_table("ZLC", "uuid");
    test::use_known_central_hash(made.zlc_hash);
    open(cloud->settings());
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    ASSERT_TRUE(client->backends_snapshot().empty());

    // A local data directory.
    start_adding("Local");
    set_text(local_login_fields().name, "Observatory disk");
    set_text(local_login_fields().directory, data.string());
    click("Next");
    auto local = listed("Observatory disk");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->get_query_state(), DONE) << local->get_query_error();
    EXPECT_EQ(local->get_collections().count(made.basename), 1u);

    // An HTTP server.
    start_adding("HTTP");
    set_text(http_login_fields().host, "127.0.0.1");
    set_text(http_login_fields().port, std::to_string(server.port()));
    shot("http_page");
    click("Next");
    const std::string http_name = "127.0.0.1:" + std::to_string(server.port());
    auto http = listed(http_name);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->get_query_state(), DONE) << http->get_query_error();
    EXPECT_EQ(http->get_collections().count(made.basename), 1u);

    // The public cloud backend: logged in anonymously and published.
    start_adding("Zelvane Public");
    shot("public_page");
    click("Next");
    auto cloud_backend = listed("Zelvane Public");
    ASSERT_NE(cloud_backend, nullptr);
    EXPECT_EQ(cloud_backend->get_query_state(), DONE) << cloud_backend->get_query_error();
    EXPECT_EQ(current_public_backend().get(), cloud_backend.get());

    // All three have their tabs in the main window.
    client->shell().menus().show_settings = false;
    frame();
    frame();
    EXPECT_EQ(client->backends_snapshot().size(), 3u);
    shot("three_backends");
    // The configuration file holds the local and the HTTP entry for the next start.
    Config::release_instance();
    Config::create_instance();
    const auto config = Config::snapshot();
    EXPECT_EQ(config->server_local_backends.back().name, "Observatory disk");
    ASSERT_EQ(config->server_http_backends.size(), 1u);
    EXPECT_EQ(config->server_http_backends[0].name, http_name);
}

TEST_F(ClientWindowsTest, AFailedListingOfAServerAddedInTheSettingsIsAskedAboutOnceTheyClose) {
    // Without the public backend the server's collections cannot be checked: its listing fails.
    const fs::path served = test::publish_copy(test::published_collection(false), dir / "served");
    test::NginxServer server(served);
    open();
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    start_adding("HTTP");
    set_text(http_login_fields().host, "127.0.0.1");
    set_text(http_login_fields().port, std::to_string(server.port()));
    click("Next");
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    auto http = listed(name);
    ASSERT_NE(http, nullptr);
    ASSERT_EQ(http->get_query_state(), FAILED);
    for (int i = 0; i < 3; ++i) {
        frame();
    }
    // The settings window stays in front and answers; the failure waits for it.
    EXPECT_TRUE(test::window_shown("Configuration"));
    EXPECT_FALSE(test::window_shown("Error loading list of collections..."));
    shot("list_error_waits");
    click("OK");
    frame();
    EXPECT_FALSE(client->shell().menus().show_settings);
    EXPECT_TRUE(test::window_shown("Error loading list of collections..."));
    shot("list_error_after_settings");
    click("Disable");
    frame();
    EXPECT_FALSE(test::window_shown("Error loading list of collections..."));
    EXPECT_FALSE(http->is_enabled());
    EXPECT_EQ(http->get_query_state(), DONE);
}

TEST_F(ClientWindowsTest, ARequestForThePublicBackendOpensItsLoginPage) {
    open();
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    // The start-up pane is gone, so the request is drawn the way the backend tabs draw it.
    GuiShell::Hooks with_tabs = hooks;
    const auto content = hooks.content;
    bool requested = false;
    with_tabs.content = [&] {
        content();
        requested = windows->show_public_login();
    };
    harness->shell_frame(with_tabs);
    EXPECT_FALSE(requested);
    EXPECT_FALSE(windows->wizard().has_page());
    request_public_backend();
    for (int i = 0; i < 3; ++i) {
        harness->shell_frame(with_tabs);
    }
    EXPECT_TRUE(requested);
    EXPECT_FALSE(take_public_backend_request());
    EXPECT_NE(std::dynamic_pointer_cast<AwsLogin>(windows->wizard().page()), nullptr);
    EXPECT_TRUE(noted_item_rect("Cancel").has_value());
    const cv::Mat image = harness->capture_shell(with_tabs);
    test::GuiHarness::save_screenshot(image, "explorer_windows_public_request");
}

TEST_F(ClientWindowsTest, ASettingsChangeSurvivesARestart) {
    open();
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    ASSERT_NE(Config::snapshot()->client_portal_colormap, 4);
    client->shell().menus().show_settings = true;
    frame();
    frame();
    click("colormap");
    click("RAINBOW");
    click("direction");
    click("direction 3");
    shot("settings_changed");
    click("OK");
    EXPECT_FALSE(client->shell().menus().show_settings);

    // The program ends and starts again over the same share directory.
    harness.reset();
    windows = nullptr;
    client.reset();
    Config::release_instance();
    Config::create_instance();
    client = std::make_unique<Client>();
    windows = &client->windows();
    harness = std::make_unique<test::GuiHarness>(client->window(), &client->shell());
    hooks = client->hooks();
    EXPECT_EQ(Config::snapshot()->client_portal_colormap, 4);
    EXPECT_EQ(Config::snapshot()->client_portal_time_direction, 3);
    client->shell().menus().show_settings = true;
    frame();
    frame();
    shot("settings_after_restart");
}

} // namespace
} // namespace zelvane
