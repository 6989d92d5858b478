// The add-backend wizard under a real GUI: the type step, and a local directory and an HTTP server (plain and TLS with
// a CA file given by its whole path) added through their pages and handed over for registration.
#include "zelvane/client/app/add_backend_wizard.h"

#include "zelvane/client/app/http_login.h"
#include "zelvane/client/app/local_login.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/aws_login.h"
#include "zelvane/common/gui/item_rects.h"

#include "support/gui_harness.h"
#include "support/local_published_backend.h"
#include "support/nginx_server.h"
#include "support/noted_click.h"
#include "support/published_collection.h"
#include "support/share_dir_fixture.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Copies `text` with its terminating zero into a fixed char buffer, so it must be at most N - 1
// characters; a failed ASSERT here returns only from set_text, leaving the field as it was while
// the test goes on.
template <size_t N> void set_text(char (&field)[N], const std::string &text) {
    ASSERT_LT(text.size(), N);
    std::memcpy(field, text.c_str(), text.size() + 1);
}

class AddBackendWizardTest : public test::ShareDirFixture {
protected:
    // The login field globals and noted item rects outlive a test, so they are reset here: values
    // typed or rects noted in one test would otherwise be found by the next.
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        Config::create_instance();
        local_login_fields() = LocalLoginFields();
        http_login_fields().reset();
        clear_item_rects();
    }
    void TearDown() override {
        // Each backend is stopped and its load worker joined before the map is emptied and the
        // configuration and loggers are released, so no worker still runs once those are gone.
        for (auto &[key, backend] : backends) {
            backend->request_stop();
            backend->join_load_worker();
        }
        backends.clear();
        wizard.reset();
        // The central hash a test installed is the process's: later tests must not find it.
        release_public_backend();
        Config::release_instance();
        clear_loggers();
    }

    // The application's part: enter the backend in the map and start its first query.
    void make_wizard(CloudSettings cloud = {}) {
        wizard = std::make_unique<AddBackendWizard>(
            [this](const std::shared_ptr<BaseBackendClient> &backend) {
                std::lock_guard lock(mutex);
                // Keyed by md5_hex of the backend's name, as listed() looks it up, and guarded by
                // `mutex` as there.
                backends[md5_hex(backend->get_name())] = backend;
                backend->query_zlcs();
            },
            std::move(cloud));
    }

    // One frame of a host window that opens the wizard when asked.
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        // open_popup runs inside the host window's Begin and End, once per request.
        if (open_now) {
            wizard->open_popup();
            open_now = false;
        }
        wizard->draw_popup();
        ImGui::End();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            harness.frame([this] { draw(); });
        }
    }
    void open() {
        open_now = true;
        frames(3);
    }
    void click(const std::string &name) {
        test::click_noted_in(harness, name, [this] { draw(); });
    }
    cv::Mat screenshot(const std::string &name) {
        const cv::Mat shot = harness.capture([this] { draw(); });
        test::GuiHarness::save_screenshot(shot, name);
        return shot;
    }
    // The backend registered under the name, once its first query ended.
    std::shared_ptr<BaseBackendClient> listed(const std::string &name) {
        // The shared pointer is copied out under the lock and the lock released before waiting, so
        // the wait never holds `mutex`; after 20 seconds the backend is returned even while still
        // RUNNING, and the caller's check for DONE then fails.
        std::shared_ptr<BaseBackendClient> backend;
        {
            std::lock_guard lock(mutex);
            const auto found = backends.find(md5_hex(name));
            if (found == backends.end()) {
                return nullptr;
            }
            backend = found->second;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (backend->get_query_state() == RUNNING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return backend;
    }

    // Declared before `harness`, so the font folder exists when the harness is built from its
    // path; members are constructed in declaration order.
    test::TempDir fonts;
    test::GuiHarness harness{"client", test::program_font_settings(fonts.path())};
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<BaseBackendClient>> backends;
    std::unique_ptr<AddBackendWizard> wizard;
    // Set by open(); draw() consumes it on its next frame.
    bool open_now = false;
};

TEST_F(AddBackendWizardTest, NextWithoutATypeAsksForOneAndCancelStartsOver) {
    make_wizard();
    open();
    click("Next");
    EXPECT_EQ(wizard->error_text(), "Please select backend type");
    EXPECT_FALSE(wizard->has_page());
    const cv::Mat shot = screenshot("add_backend_step1_error");
    // The error line is drawn in red somewhere in the popup.
    int red = 0;
    // Counts pixels whose third channel is above 200 while the other two are below 60; more than
    // 20 of them are taken as the red error line.
    for (int y = 0; y < shot.rows; ++y) {
        for (int x = 0; x < shot.cols; ++x) {
            const cv::Vec3b p = shot.at<cv::Vec3b>(y, x);
            red += p[2] > 200 && p[1] < 60 && p[0] < 60;
        }
    }
    EXPECT_GT(red, 20);

    click("HTTP");
    EXPECT_EQ(wizard->selected_type(), BACKEND_HTTP);
    click("Next");
    EXPECT_TRUE(wizard->error_text().empty());
    // Opening the page clears the selected type and the error, so a later return to the type step
    // starts with nothing chosen.
    EXPECT_EQ(wizard->selected_type(), BACKEND_NONE);
    ASSERT_NE(std::dynamic_pointer_cast<HttpLogin>(wizard->page()), nullptr);
    screenshot("add_backend_http_page");

    // The page's "Cancel" closes the popup; opened again, the wizard is back at step 1.
    click("Cancel");
    open();
    EXPECT_FALSE(wizard->has_page());
    // A noted "Local" item shows that the type step is drawn again.
    EXPECT_TRUE(noted_item_rect("Local").has_value());
}

TEST_F(AddBackendWizardTest, AddsALocalDirectoryAndKeepsItInTheConfiguration) {
    const auto &made = test::published_collection(false);
    const fs::path data = dir / "data";
    test::publish_copy(made, data);
    test::use_known_central_hash(made.zlc_hash);
    make_wizard();
    open();
    click("Local");
    click("Next");
    ASSERT_NE(std::dynamic_pointer_cast<LocalLogin>(wizard->page()), nullptr);
    set_text(local_login_fields().name, "Observatory disk");
    // The login page's fields are written directly before Next submits them.
    set_text(local_login_fields().directory, data.string());
    screenshot("add_backend_local_page");
    click("Next");
    frames(2);

    EXPECT_FALSE(wizard->has_page());
    // The name given on the page is the key the callback registered the backend under.
    const auto backend = listed("Observatory disk");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->get_provider(), 1);
    EXPECT_EQ(backend->get_query_state(), DONE) << backend->get_query_error();
    EXPECT_EQ(backend->get_collections().count(made.basename), 1u);

    // The entry was written by the login and is there after a restart.
    Config::release_instance();
    Config::create_instance();
    const auto config = Config::snapshot();
    ASSERT_FALSE(config->server_local_backends.empty());
    // back(): the newly added entry is expected as the last local backend.
    EXPECT_EQ(config->server_local_backends.back().name, "Observatory disk");
    EXPECT_EQ(fs::path(config->server_local_backends.back().data_directory), data);
}

TEST_F(AddBackendWizardTest, AddsAnHttpServerPlainAndOverTlsWithAFullCaPath) {
    const auto &made = test::published_collection(false);
    const fs::path served = test::publish_copy(made, dir / "served");
    test::use_known_central_hash(made.zlc_hash);
    test::TempDir certificate_dir;
    const auto certificates = test::TestCertificates::make(certificate_dir.path());
    // Longer than any short field could hold.
    ASSERT_GT(certificates.ca_certificate.string().size(), 20u);
    make_wizard();
    // One wizard serves both rounds, each with its own server object, destroyed at the end of the
    // round.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::optional<test::NginxServer> server;
        if (tls) {
            server.emplace(served, certificates.server);
        } else {
            server.emplace(served);
        }
        open();
        click("HTTP");
        click("Next");
        auto &fields = http_login_fields();
        fields.protocol = tls ? 1 : 0;
        set_text(fields.host, "127.0.0.1");
        set_text(fields.port, std::to_string(server->port()));
        if (tls) {
            set_text(fields.ca_cert, certificates.ca_certificate.string());
        }
        // Both timeout fields are set, and the configuration is checked to keep 5000 ms.
        fields.timeout_s = 5;
        fields.timeout_ms = 5000;
        screenshot(tls ? "add_backend_https_page" : "add_backend_http_filled");
        click("Next");
        const std::string name = "127.0.0.1:" + std::to_string(server->port());
        const auto backend = listed(name);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->get_provider(), 3);
        EXPECT_EQ(backend->get_query_state(), DONE) << backend->get_query_error();
        EXPECT_EQ(backend->get_collections().count(made.basename), 1u);
        const auto config = Config::snapshot();
        ASSERT_FALSE(config->server_http_backends.empty());
        EXPECT_EQ(config->server_http_backends.back().name, name);
        EXPECT_EQ(config->server_http_backends.back().ssl_cacert, tls ? certificates.ca_certificate.string() : "");
        EXPECT_EQ(config->server_http_backends.back().timeout_ms, 5000);
        // The backend stays in the map; TearDown joins its worker.
        backend->request_stop();
    }
}

TEST_F(AddBackendWizardTest, AFailedPublicLoginIsShownAndOkStartsOver) {
    // A cloud account that cannot be reached: nothing listens on this port.
    CloudSettings unreachable;
    // Short timeouts and a single attempt make the login fail within a fraction of a second.
    unreachable.cognito_endpoint = "http://127.0.0.1:9";
    unreachable.connect_timeout_ms = 200;
    unreachable.request_timeout_ms = 200;
    unreachable.max_attempts = 1;
    aws_login_fields() = AwsLoginFields();
    aws_login_fields().enable_alpha_logs = false;
    make_wizard(unreachable);
    open();
    click("Zelvane Public");
    // The first Next leaves the type step; the second submits the login page.
    click("Next");
    click("Next");
    // The failure is waited for by drawing frames until the message's OK button is noted.
    ASSERT_TRUE(test::frames_until([this] { frames(1); }, [] { return noted_item_rect("OK").has_value(); }));
    screenshot("add_backend_login_failed");
    // The login page stays until OK is clicked.
    EXPECT_TRUE(wizard->has_page());
    click("OK");
    EXPECT_FALSE(wizard->has_page());
    // A failed login hands nothing over for registration.
    EXPECT_TRUE(backends.empty());
    open();
    EXPECT_TRUE(noted_item_rect("Local").has_value());
}

} // namespace
} // namespace zelvane
