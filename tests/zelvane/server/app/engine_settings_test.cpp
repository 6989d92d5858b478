/*
 * Exercises the Engine's settings checks on a bare configuration with no local backends. It covers
 * start-up validation of load errors, policy and backends together with the folders that
 * validation creates, switching on disabled backends whose folder could be made, the checks on a
 * new backend's name and directory, and removal of a backend with chosen kinds of its files.
 * ZELVANE_SHARE points into a temporary directory, and the Server logger is captured so tests can
 * look for its lines.
 */
#include "zelvane/server/app/engine_settings.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/config/http_backend_config.h"
#include "zelvane/common/config/local_backend_config.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

class EngineSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        logger = get_logger("Server");
        config = std::make_shared<ConfigStruct>();
        // Starts with no local backends, so each test lists exactly the ones it checks.
        config->server_local_backends.clear();
    }

    // A backend entry with only name, directory and switch set; every other field keeps its
    // default.
    LocalBackendConfig backend(const std::string &name, const std::string &directory, bool enable = true) {
        LocalBackendConfig entry;
        entry.name = name;
        entry.data_directory = directory;
        entry.enable = enable;
        return entry;
    }

    test::TempDir dir;
    test::ScopedEnv share{"ZELVANE_SHARE", (dir / "share").string()};
    test::LogCapture log{{"Server"}};
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> config;
};

TEST_F(EngineSettingsTest, LoadErrorsAreReturnedAndNothingIsCreated) {
    config->server_local_backends.push_back(backend("a", (dir / "a").string()));
    // Load errors come back unchanged and stop the rest of validation, so the backend's directory
    // is not made.
    EXPECT_EQ(validate_engine_config(*config, "* broken\n", logger), "* broken\n");
    EXPECT_FALSE(fs::exists(dir / "a"));
    // One character is no error text.
    EXPECT_EQ(validate_engine_config(*config, "x", logger), "");
    // With no error, validation goes on and builds the backend's folders, prep among them.
    EXPECT_TRUE(fs::is_directory(dir / "a" / "prep"));
}

// Every finding is collected in a fixed order: the policy first, then each backend's name and
// directory with its list index. The data directories are created, but none of their subfolders
// while any finding stands.
TEST_F(EngineSettingsTest, FindingsInOrderAndNoSubfoldersWithFindings) {
    config->server_zelvane_public_local = "Require";
    config->server_local_backends.push_back(backend("a", (dir / "a").string()));
    config->server_local_backends.push_back(backend("b", (dir / "b").string()));
    config->server_local_backends.push_back(backend("a", (dir / "c").string()));
    test::write_file_bytes(dir / "file", "x");
    config->server_local_backends.push_back(backend("d", (dir / "file").string()));
    config->server_local_backends.push_back(backend("A", (dir / "e").string())); // other case: unique
    const std::string findings = validate_engine_config(*config, "", logger);
    // Index 2 repeats a, while index 4, A, differs only in case and is not reported, so these
    // names compare case-sensitively, unlike a new backend's name.
    EXPECT_EQ(findings, "server.local must be one of: require, allow, prevent\n"
                        "server.local_backends[2].name = a is not unique\n"
                        "server.local_backends[3].data_directory = " +
                            (dir / "file").string() + " is not a directory\n");
    // Data directories are made, their folders are not while there are findings.
    EXPECT_TRUE(fs::is_directory(dir / "a"));
    EXPECT_TRUE(fs::is_directory(dir / "e"));
    EXPECT_FALSE(fs::exists(dir / "a" / "downloads"));
}

// The environment variable in a directory path is expanded before folders are made, and a
// switched-off backend is left alone.
TEST_F(EngineSettingsTest, CreatesFoldersOfEnabledBackendsAtTheExpandedPath) {
    test::ScopedEnv home("ZELVANE_TEST_DATA_HOME", dir.path().string());
    config->server_zelvane_public_local = "require";
    config->server_local_backends.push_back(backend("env", "${ZELVANE_TEST_DATA_HOME}/data"));
    config->server_local_backends.push_back(backend("off", (dir / "off").string(), false));
    const fs::path cwd = fs::current_path();
    // Running from dir means an unexpanded path would appear under dir as a folder named after the
    // literal variable, which the check below catches.
    fs::current_path(dir.path());
    const std::string findings = validate_engine_config(*config, "", logger);
    // Restores the working directory before any assertion can return early.
    fs::current_path(cwd);
    EXPECT_EQ(findings, "");
    for (const char *folder : {"downloads", "public", "prep"}) {
        EXPECT_TRUE(fs::is_directory(dir / "data" / folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(dir / "${ZELVANE_TEST_DATA_HOME}"));
    EXPECT_FALSE(fs::exists(dir / "off"));
    EXPECT_TRUE(log.contains("Creating data directory: " + (dir / "data").string()));
    EXPECT_TRUE(log.contains("Creating prep directory: " + (dir / "data" / "prep").string()));
}

// Only switched-off entries are handled: fresh is created, switched on and given its free space;
// blocked cannot be made under a plain file and stays off; on is not touched.
TEST_F(EngineSettingsTest, AMissingFolderOfASwitchedOffBackendIsMadeAndSwitchedOn) {
    config->server_local_backends.push_back(backend("fresh", (dir / "fresh").string(), false));
    test::write_file_bytes(dir / "plain", "x");
    config->server_local_backends.push_back(backend("blocked", (dir / "plain" / "data").string(), false));
    config->server_local_backends.push_back(backend("on", (dir / "on").string(), true));
    EXPECT_TRUE(enable_created_data_directories(*config, logger));
    EXPECT_TRUE(config->server_local_backends[0].enable);
    EXPECT_TRUE(fs::is_directory(dir / "fresh"));
    EXPECT_GT(config->server_local_backends[0].free_space, 0u);
    EXPECT_FALSE(config->server_local_backends[1].enable);
    EXPECT_FALSE(fs::exists(dir / "on")) << "enabled entries are the start-up check's";
    // Nothing is left to create, so a second call reports no change.
    EXPECT_FALSE(enable_created_data_directories(*config, logger));
}

// Checks on a new local backend stop at the first failure, in table order: empty name, reserved
// name in any case, uniqueness against local and HTTP backend names ignoring case, then empty,
// missing or non-directory paths.
TEST_F(EngineSettingsTest, NewBackendChecksInOrder) {
    config->server_local_backends.push_back(backend("Main", dir.path().string()));
    HttpBackendConfig http;
    http.host = "example.org";
    http.name = "example.org:8080";
    config->server_http_backends.push_back(http);
    test::write_file_bytes(dir / "plain", "x");
    const std::string ok = dir.path().string();
    const struct {
        const char *name;
        std::string directory;
        const char *message;
    } cases[] = {
        {"", "", "Must specify a name"},
        {"Zelvane Public", ok, "Name is reserved"},
        {"zelvane PUBLIC", ok, "Name is reserved"},
        {"main", ok, "Name is not unique"},
        {"EXAMPLE.org", ok, "Name is not unique"},
        {"example.org:8080", ok, "Name is not unique"},
        {"new", "", "Must specify a directory"},
        {"new", (dir / "missing").string(), "Directory doesn't exist"},
        {"new", (dir / "plain").string(), "This isn't a directory"},
        {"new", ok, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(check_new_local_backend(*config, c.name, c.directory), c.message) << c.name << " " << c.directory;
    }
    // Adding appends an entry that is switched on and has no authentication method.
    add_local_backend(*config, "new", ok);
    ASSERT_EQ(config->server_local_backends.size(), 2u);
    EXPECT_EQ(config->server_local_backends[1].name, "new");
    EXPECT_TRUE(config->server_local_backends[1].enable);
    EXPECT_TRUE(config->server_local_backends[1].authentication_method.empty());
}

// Each case removes a backend other than the current one. The current index drops by one only when
// the removed entry came before it: current 2 with 0 removed gives 1, while current 1 with 3
// removed stays 1.
TEST_F(EngineSettingsTest, RemovalKeepsTheCurrentBackend) {
    const struct {
        int current;
        int removed;
        int current_after;
    } cases[] = {{2, 0, 1}, {2, 1, 1}, {0, 2, 0}, {1, 3, 1}};
    for (const auto &c : cases) {
        config->server_local_backends.clear();
        for (const char *name : {"a", "b", "c", "d"}) {
            config->server_local_backends.push_back(backend(name, (dir / name).string(), false));
        }
        config->server_current_local_backend = c.current;
        const std::string current_name = config->server_local_backends[static_cast<size_t>(c.current)].name;
        remove_local_backend(*config, c.removed, {true, true, true, true}, logger);
        EXPECT_EQ(config->server_local_backends.size(), 3u);
        EXPECT_EQ(config->server_current_local_backend, c.current_after);
        EXPECT_EQ(config->server_local_backends[static_cast<size_t>(c.current_after)].name, current_name);
    }
    // After the loop three entries remain. An empty flag list is rejected for index 1, and index 3
    // fails as out of range even with empty flags, so the index is checked first.
    EXPECT_THROW(remove_local_backend(*config, 1, {}, logger), std::invalid_argument);
    EXPECT_THROW(remove_local_backend(*config, 3, {}, logger), std::out_of_range);
}

// Only kinds whose flag is set are deleted: the first and third flags clear downloads and prep,
// and the public file stays.
TEST_F(EngineSettingsTest, RemovalDeletesOnlyTheChosenKinds) {
    const fs::path data = dir / "data";
    const std::string basename = "0123456789abcdef0123456789abcdef";
    fs::create_directories(data / "downloads");
    fs::create_directories(data / "public");
    fs::create_directories(data / "prep" / "fragmented");
    test::write_file_bytes(data / "downloads" / "blc00_guppi_58132_51093_DIAG_PSR_J0332+5434_0001.0000.raw", "raw");
    test::write_file_bytes(data / "public" / (basename + ".zlm"), "zlm");
    test::write_file_bytes(data / "prep" / "fragmented" / (basename + ".zlm"), "zlm");
    config->server_local_backends.push_back(backend("current", (dir / "current").string()));
    config->server_local_backends.push_back(backend("data", data.string()));
    // populate fills the entry's file lists, one file per folder here, and removal logs its counts
    // from them.
    config->server_local_backends[1].populate();
    const auto &entry = config->server_local_backends[1];
    ASSERT_EQ(entry.download_files.size(), 1u);
    ASSERT_EQ(entry.public_files.size(), 1u);
    ASSERT_EQ(entry.prep_files.size(), 1u);
    remove_local_backend(*config, 1, {true, false, true, false}, logger);
    EXPECT_EQ(config->server_local_backends.size(), 1u);
    EXPECT_TRUE(fs::is_empty(data / "downloads"));
    EXPECT_TRUE(fs::is_empty(data / "prep" / "fragmented"));
    EXPECT_TRUE(fs::exists(data / "public" / (basename + ".zlm")));
    EXPECT_TRUE(log.contains("Deleting 1 download files"));
    EXPECT_TRUE(log.contains("Deleting 1 prep files"));
}

} // namespace
} // namespace zelvane
