// The checks of the add-backend pages: names, directories and HTTP ports.
#include "zelvane/client/backends/login_checks.h"

#include "zelvane/common/config/config_struct.h"

#include "support/share_dir_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

class LoginChecksTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        // Cleared first so that the local list holds only the entry added below, whatever
        // ConfigStruct starts with.
        config.server_local_backends.clear();
        LocalBackendConfig local;
        local.name = "Lab Disk";
        config.server_local_backends.push_back(local);
        HttpBackendConfig http;
        http.host = "data.example.org";
        // The cases show that this backend's name is host and port joined by a colon, compared
        // without case: "DATA.EXAMPLE.ORG:8080" clashes, while port 8081 is free.
        http.port = 8080;
        config.server_http_backends.push_back(http);
    }

    // SetUp refills this before each test, so no case depends on what another test changed.
    ConfigStruct config;
};

TEST_F(LoginChecksTest, BackendNames) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The rules are checked in order. An empty name fails first, then the length check (64
    // characters pass, 65 fail), then the forbidden word in any case. Last come clashes with
    // existing names, ignoring case, so "lab disk" matches "Lab Disk".
    const Case cases[] = {
        {"", "Name cannot be empty"},
        {std::string(64, 'a'), ""},
        {std::string(65, 'a'), "Name cannot be longer than 64 characters"},
        {"my ZELVANE data", "Name cannot contain 'zelvane'"},
        {std::string(65, 'z') + "zelvane", "Name cannot be longer than 64 characters"}, // length is checked first
        {"lab disk", "Name already exists"},
        {"DATA.EXAMPLE.ORG:8080", "Name already exists"},
        {"data.example.org:8081", ""},
        {"Lab Disk 2", ""},
    };
    for (const Case &c : cases) {
        // Streaming the input makes a failed expectation name the case that broke.
        EXPECT_EQ(validate_backend_name(c.name, config), c.expected) << c.name;
    }
}

TEST(LoginChecks, Directories) {
    test::TempDir dir;
    // A regular file lets "not a directory" be told apart from "doesn't exist".
    test::write_file_bytes(dir / "file", "x");
    struct Case {
        std::string directory;
        std::string expected;
    };
    const Case cases[] = {
        {"", "Must specify a directory"},
        {(dir / "missing").string(), "Directory doesn't exist"},
        {(dir / "file").string(), "This isn't a directory"},
        {dir.path().string(), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_local_directory(c.directory), c.expected) << c.directory;
    }
    // A folder below one that may not be searched: refused with the reason, not taken for a missing folder.
    fs::create_directories(dir / "locked" / "inner");
    // With no permissions on the parent, looking up the inner folder fails with "Permission
    // denied" instead of "not found".
    fs::permissions(dir / "locked", fs::perms::none);
    // Root passes the permission bits, so the lookup would succeed; the expectation is only
    // checked for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(check_local_directory((dir / "locked" / "inner").string()),
                  "Directory can't be read: Permission denied");
    }
    // Permissions are given back so that the temporary tree can be removed afterwards.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(LoginChecks, HttpPorts) {
    struct Case {
        std::string text;
        bool https;
        int port;
        std::string error;
    };
    // Empty text takes the scheme's default (443 with https, 80 without). Leading zeros, a leading
    // space with a plus sign and trailing junk after the digits are accepted, so "8080x" gives
    // 8080. Text without leading digits is not a number, and 0, 70000 and -5 fall outside
    // 1..65535.
    const Case cases[] = {
        {"", true, 443, ""},
        {"", false, 80, ""},
        {"08080", false, 8080, ""},
        {"8080x", false, 8080, ""},
        {" +81", true, 81, ""},
        {"x80", false, 0, "Port must be a number"},
        {"0", false, 0, "Port must be between 1 and 65535"},
        {"70000", false, 0, "Port must be between 1 and 65535"},
        {"-5", false, 0, "Port must be between 1 and 65535"},
        {"65535", false, 65535, ""},
        {"1", false, 1, ""},
    };
    for (const Case &c : cases) {
        const PortCheck check = check_http_port(c.text, c.https);
        EXPECT_EQ(check.error, c.error) << c.text;
        // The port is compared only when the text was accepted; on an error it is not checked.
        if (c.error.empty()) {
            EXPECT_EQ(check.port, c.port) << c.text;
        }
    }
}

} // namespace
} // namespace zelvane
