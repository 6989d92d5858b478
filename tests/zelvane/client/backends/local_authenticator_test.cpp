// The local and HTTP authenticators: always logged in; logging in records the new backend in the configuration file
// once.
#include "zelvane/client/backends/local_authenticator.h"

#include "backend_fixtures.h"

#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_credentials.h"
#include "zelvane/client/backends/local_credentials.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/http_backend_config.h"
#include "zelvane/common/config/local_backend_config.h"

#include "support/share_dir_fixture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

class AuthenticatorTest : public test::ShareDirFixture {
protected:
    // Each test gets a fresh Config instance, and setup stops at once if creating it left any
    // error text.
    void SetUp() override {
        test::ensure_backend_loggers();
        Config::create_instance();
        ASSERT_EQ(config_error_text().size(), 0u) << config_error_text();
    }
    // Releasing the instance here keeps one test's recorded backends out of the next.
    void TearDown() override { Config::release_instance(); }

    // Counts entries in the current snapshot whose name matches; adding the bool contributes 0 or
    // 1, so a result above 1 would reveal a duplicate.
    static size_t local_count(const std::string &name) {
        size_t n = 0;
        const auto config = Config::snapshot();
        for (const auto &entry : config->server_local_backends)
            n += entry.name == name;
        return n;
    }
    // The configuration file as another program would read it now.
    static YAML::Node stored() { return YAML::LoadFile(config_file_path().string()); }
};

TEST_F(AuthenticatorTest, LocalLoginRecordsTheDirectoryOnce) {
    // The data directory exists before login, so the entry names a real directory.
    fs::create_directories(dir / "data");
    auto authenticator = std::make_shared<LocalAuthenticator>("Lab Disk");
    EXPECT_EQ(authenticator->get_login_state(), LOGGED_IN);
    EXPECT_EQ(authenticator->get_name(), "Lab Disk");
    const LocalBackendConfig entry("Lab Disk", (dir / "data").string(), false);
    // Login takes the backend as YAML; the checks that follow look at both the in-memory snapshot
    // and the file on disk.
    authenticator->login(LocalCredentials(), entry.to_yaml());
    EXPECT_EQ(local_count("Lab Disk"), 1u);
    bool found = false;
    for (const auto &node : stored()["server"]["local_backends"]) {
        if (node["name"].as<std::string>() == "Lab Disk") {
            found = true;
            EXPECT_FALSE(node["check_data_hash"].as<bool>());
        }
    }
    EXPECT_TRUE(found);

    // The same entry again changes nothing and writes nothing.
    fs::remove(config_file_path());
    // The file was deleted just before, so its absence afterwards proves this repeat login wrote
    // nothing.
    authenticator->login(LocalCredentials(), entry.to_yaml());
    EXPECT_EQ(local_count("Lab Disk"), 1u);
    EXPECT_FALSE(fs::exists(config_file_path()));

    // Another directory under the same name is refused with an error line.
    test::LogCapture log({"LocalAuth_Lab Disk"});
    // Same name, different directory and check_data_hash, so the existing entry must stay
    // untouched.
    const LocalBackendConfig other("Lab Disk", (dir / "elsewhere").string(), true);
    authenticator->login(LocalCredentials(), other.to_yaml());
    EXPECT_EQ(local_count("Lab Disk"), 1u);
    EXPECT_EQ(log.count("error", "Local backend Lab Disk already exists in config with different data_directory"), 1);
    EXPECT_EQ(authenticator->get_login_state(), LOGGED_IN);
    authenticator->logout();
    // The capture began before the refused login, so the count of 2 covers that login plus this
    // logout; the state stays LOGGED_IN throughout.
    EXPECT_EQ(log.count("debug", "local backend doesn't need to authenticate"), 2);
    EXPECT_EQ(authenticator->get_login_state(), LOGGED_IN);
}

TEST_F(AuthenticatorTest, HttpLoginRecordsTheServerOnce) {
    const HttpBackendConfig entry(true, "data.example.org", 8443, "", true, 5000);
    auto authenticator = std::make_shared<HttpAuthenticator>(entry.name);
    // The authenticator's name is the entry's name, which the test expects in host:port form.
    EXPECT_EQ(authenticator->get_name(), "data.example.org:8443");
    EXPECT_EQ(authenticator->get_login_state(), LOGGED_IN);
    // The configuration may already hold HTTP backends, so growth is measured from this count.
    const size_t before = Config::snapshot()->server_http_backends.size();
    authenticator->login(HttpCredentials(), entry.to_yaml());
    EXPECT_EQ(Config::snapshot()->server_http_backends.size(), before + 1);
    EXPECT_EQ(Config::snapshot()->server_http_backends.back(), entry);
    EXPECT_EQ(stored()["server"]["http_backends"].size(), before + 1);

    fs::remove(config_file_path());
    // Only host and port match the first entry; the other fields differ, yet the login still
    // counts as the same server and adds nothing.
    const HttpBackendConfig same_server(false, "data.example.org", 8443, "", false, 1000);
    authenticator->login(HttpCredentials(), same_server.to_yaml());
    EXPECT_EQ(Config::snapshot()->server_http_backends.size(), before + 1);
    EXPECT_FALSE(fs::exists(config_file_path()));
    EXPECT_EQ(authenticator->get_login_state(), LOGGED_IN);
}

// Neither credential type holds a real user or password; both return the placeholder "n/a".
TEST(Credentials, LocalAndHttpCarryNothing) {
    EXPECT_EQ(LocalCredentials().get_username(), "n/a");
    EXPECT_EQ(LocalCredentials().get_password(), "n/a");
    EXPECT_EQ(HttpCredentials().get_username(), "n/a");
    EXPECT_EQ(HttpCredentials().get_password(), "n/a");
}

} // namespace
} // namespace zelvane
