// The HTTP server page: port texts, the backend's name and entry, resets after "Next" and "Cancel".
#include "zelvane/client/app/http_login.h"

#include "zelvane/common/base/base_authenticator.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include "support/gui_harness.h"
#include "support/share_dir_fixture.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

namespace zelvane {
namespace {

// Each test starts with fresh loggers, a fresh configuration and reset login fields; every page
// reads the same shared fields, so a page sees what the previous one left.
class HttpLoginTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        Config::create_instance();
        http_login_fields().reset();
    }
    void TearDown() override {
        Config::release_instance();
        clear_loggers();
    }
    // Copies at most N-1 characters and always ends the buffer with a null, so text that is too
    // long is cut off rather than left unterminated.
    template <size_t N> static void set(char (&field)[N], const std::string &text) {
        std::strncpy(field, text.c_str(), N - 1);
        field[N - 1] = '\0';
    }
};

// An empty port takes 443 with protocol 1 and 80 with 0; 08080 and 8080x both give 8080, so
// leading zeros and trailing non-digits are accepted, while x80 is refused as not a number.
TEST_F(HttpLoginTest, PortsNamesAndRefusals) {
    struct Case {
        int protocol;
        std::string host;
        std::string port;
        std::string error;
        std::string name; // of the made backend
        int stored_port;
    };
    const Case cases[] = {
        {1, "data.example.org", "", "", "data.example.org:443", 443},
        {0, "data.example.org", "", "", "data.example.org:80", 80},
        {0, "a.example.org", "08080", "", "a.example.org:8080", 8080},
        {0, "b.example.org", "8080x", "", "b.example.org:8080", 8080},
        {0, "", "80", "Must specify a host", "", 0},
        {0, "c.example.org", "x80", "Port must be a number", "", 0},
        {0, "c.example.org", "0", "Port must be between 1 and 65535", "", 0},
        {1, "c.example.org", "70000", "Port must be between 1 and 65535", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        auto &fields = http_login_fields();
        // Reset first so each case starts from the defaults, not from what the previous press
        // left.
        fields.reset();
        fields.protocol = c.protocol;
        set(fields.host, c.host);
        set(fields.port, c.port);
        HttpLogin page;
        page.press_next();
        EXPECT_EQ(std::string(fields.error), c.error);
        // A refused press leaves the page without an authenticator.
        if (!c.error.empty()) {
            EXPECT_EQ(page.get_authenticator(), nullptr);
            continue;
        }
        // A backend is named host:port, with the port filled in when left empty.
        ASSERT_NE(page.get_authenticator(), nullptr);
        EXPECT_EQ(page.get_authenticator()->get_name(), c.name);
        EXPECT_EQ(page.get_authenticator()->get_login_state(), LOGGED_IN);
        EXPECT_EQ(page.get_backend_node()["port"].as<int>(), c.stored_port);
        // SSL is enabled exactly when protocol is 1.
        EXPECT_EQ(page.get_backend_node()["ssl"]["enable"].as<bool>(), c.protocol == 1);
        // The new backend is appended to the configuration's HTTP backends.
        EXPECT_EQ(Config::snapshot()->server_http_backends.back().name, c.name);
        // Reset to the defaults for the next page.
        EXPECT_EQ(std::string(fields.host), "");
        EXPECT_EQ(fields.protocol, 0);
        EXPECT_EQ(fields.timeout_ms, 30000);
    }
}

// The last item the page draws is Cancel: clicking the centre of its rectangle cancels and puts
// every field back to its default, including the CA path and protocol.
TEST_F(HttpLoginTest, PageDrawsAndCancelResetsTheFields) {
    test::TempDir fonts;
    test::GuiHarness harness("client", test::program_font_settings(fonts.path()));
    HttpLogin page;
    ImVec2 last_min;
    ImVec2 last_max;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(760, 420));
        ImGui::Begin("login", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        page.render();
        last_min = ImGui::GetItemRectMin();
        last_max = ImGui::GetItemRectMax();
        ImGui::End();
    };
    auto &fields = http_login_fields();
    fields.protocol = 1;
    set(fields.host, "data.example.org");
    set(fields.port, "8443");
    set(fields.ca_cert, "ca.pem");
    const cv::Mat shot = harness.capture(draw);
    test::GuiHarness::save_screenshot(shot, "http_login_page");
    harness.click((last_min.x + last_max.x) / 2, (last_min.y + last_max.y) / 2, draw);
    EXPECT_TRUE(page.is_cancelled());
    EXPECT_EQ(page.get_authenticator(), nullptr);
    EXPECT_EQ(std::string(fields.host), "");
    EXPECT_EQ(std::string(fields.ca_cert), "");
    EXPECT_EQ(fields.protocol, 0);
    EXPECT_TRUE(fields.check_data_hash);
    EXPECT_EQ(fields.timeout_s, 30);
}

// The timeout is given in milliseconds and accepted from 1000 to 3600000 with both ends included;
// 0, negatives and 3601000 are refused.
TEST_F(HttpLoginTest, TimeOutOutsideItsRangeIsRefused) {
    const struct {
        int timeout_ms;
        std::string error;
    } cases[] = {
        {0, "Timeout must be between 1 and 3600 seconds"},
        {-5000, "Timeout must be between 1 and 3600 seconds"},
        {3601000, "Timeout must be between 1 and 3600 seconds"},
        {1000, ""},
        {3600000, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        auto &fields = http_login_fields();
        fields.reset();
        set(fields.host, "t" + std::to_string(c.timeout_ms) + ".example.org");
        fields.timeout_ms = c.timeout_ms;
        HttpLogin page;
        page.press_next();
        EXPECT_EQ(std::string(fields.error), c.error);
        EXPECT_EQ(page.get_authenticator() == nullptr, !c.error.empty());
        if (c.error.empty()) {
            // An accepted timeout is stored unchanged in milliseconds.
            EXPECT_EQ(Config::snapshot()->server_http_backends.back().timeout_ms, c.timeout_ms);
        }
    }
}

// A path of over 200 characters must reach the configuration whole, so the CA field must hold at
// least that many characters.
TEST_F(HttpLoginTest, CaCertificateFieldHoldsAWholePath) {
    const std::string path = "/etc/ssl/private/authorities/" + std::string(200, 'c') + "/ca-bundle.pem";
    auto &fields = http_login_fields();
    fields.protocol = 1;
    set(fields.host, "secure.example.org");
    set(fields.ca_cert, path);
    HttpLogin page;
    page.press_next();
    ASSERT_NE(page.get_authenticator(), nullptr);
    EXPECT_EQ(Config::snapshot()->server_http_backends.back().ssl_cacert, path);
}

} // namespace
} // namespace zelvane
