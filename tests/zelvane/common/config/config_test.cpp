// Loading, checking, correcting and saving the configuration file.
#include "zelvane/common/config/config.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "support/share_dir_fixture.h"
#include "support/temp_dir.h"
#include "support/yaml_text.h"
#include "zelvane/common/base/loggers.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// "a.b.c" of a tree as text.
std::string scalar_at(const YAML::Node &root, const std::string &path) {
    // Works on a clone because yaml-cpp's non-const operator[] can insert the keys it looks up,
    // which would change the caller's tree. A path that does not exist makes as<std::string>()
    // throw, which fails the test.
    YAML::Node node = YAML::Clone(root);
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '.');) {
        node = node[part];
    }
    return node.as<std::string>();
}

std::string time_direction_message(const std::string &value) {
    // The expected text must match byte for byte, including the trailing blanks after the vertical
    // entries.
    return "* client.portal.time_direction " + value +
           " is not valid. Please edit your config to use available time_direction:\n"
           "    0 = Vertical, Time Ascending, Freq Ascending \n"
           "    1 = Horizontal, Time Ascending, Freq Ascending\n"
           "    2 = Vertical, Time Descending, Freq Ascending \n"
           "    3 = Horizontal, Time Descending, Freq Ascending\n"
           "    4 = Vertical, Time Ascending, Freq Descending \n"
           "    5 = Horizontal, Time Ascending, Freq Descending\n"
           "    6 = Vertical, Time Descending, Freq Descending \n"
           "    7 = Horizontal, Time Descending, Freq Descending\n"
           "  Defaulting to 0\n";
}

std::string current_backend_message(const std::string &value) {
    // Lists only 0 = default because the default tree has a single local backend named default.
    return "* server.current_local_backend " + value +
           " is not valid. Please edit your config to use available local_backends:\n    0 = default\n"
           "  Defaulting to 0 = default\n";
}

// Only loglevel 2 is offered, so the message lists just that one.
const std::string LOGLEVEL_3 = "* Loglevel 3 not supported.\n  Please edit your config to use available loglevel:\n"
                               "    2 = info\n  Defaulting to 2 = info\n";

// The font files that a load or a save writes into the share directory.
const char *const FONT_FILES[] = {"Cousine-Regular.ttf", "Cousine-Bold.ttf", "fa-solid-900.ttf", "fa-brands-400.ttf",
                                  "fa-regular-400.ttf"};

class ConfigLoad : public test::ShareDirFixture {
protected:
    void SetUp() override {
        // Loggers are cleared, named and created again so that each test starts with a fresh set.
        // Sink 0 is then switched off.
        clear_loggers();
        engine_logger_names();
        create_loggers();
        set_sink_level(0, spdlog::level::off);
    }
    void TearDown() override {
        // Releasing the singleton lets the next test's load() build it from scratch.
        Config::release_instance();
        clear_loggers();
    }

    fs::path config_file() const { return share / "zelvane_config.yml"; }

    // The tree a first start writes, before any load has touched it.
    YAML::Node default_tree() {
        // Relies on no config file existing yet, so that create_instance writes the defaults read
        // back here. Tests call it before writing their own file.
        Config::create_instance();
        Config::release_instance();
        return YAML::LoadFile(config_file().string());
    }

    void write_tree(const YAML::Node &root) { test::write_file_bytes(config_file(), test::yaml_text(root) + "\n"); }

    std::string load() {
        // Builds the singleton from whatever file is present and returns that load's error text.
        // Tests release the instance between calls.
        Config::create_instance();
        return config_error_text();
    }
};

TEST_F(ConfigLoad, FirstStartWritesTheDefaultsAndTheFonts) {
    // Before any create_instance there is no record, and reading it throws.
    EXPECT_THROW(Config::config_struct(), std::runtime_error);
    EXPECT_EQ(load(), "");
    ASSERT_TRUE(fs::is_regular_file(config_file()));
    for (const char *font : FONT_FILES) {
        // Each font must be a real file of more than 10000 bytes.
        EXPECT_GT(fs::file_size(share / font), 10000u) << font;
    }
    const auto c = Config::config_struct();
    EXPECT_EQ(c->share_path, share.string());
    ASSERT_EQ(c->server_local_backends.size(), 1u);
    EXPECT_EQ(c->server_local_backends[0].data_directory, (share / "engine_data").string());
    EXPECT_EQ(get_share_dir(), share);
    EXPECT_EQ(config_file_path(), config_file());
    const YAML::Node written = YAML::LoadFile(config_file().string());
    EXPECT_EQ(scalar_at(written, "imgui.font"), "Cousine-Regular.ttf");
    // instance_uuid is not written to the file.
    EXPECT_FALSE(written["instance_uuid"].IsDefined());
}

TEST_F(ConfigLoad, LoadingItsOwnFileGivesTheSameRecordAndTheSameBytes) {
    // This load finds no file and writes the defaults.
    load();
    Config::release_instance();
    // The first load of the defaults resolves the paths and creates the default data directory.
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(Config::config_struct()->server_local_backends[0].enable);
    EXPECT_TRUE(fs::is_directory(share / "engine_data"));
    // After one load of the defaults the file has reached its settled form, and a further load
    // must leave these bytes unchanged.
    const std::string settled = test::read_file_bytes(config_file());
    const auto first = Config::snapshot();
    Config::release_instance();

    EXPECT_EQ(load(), "");
    EXPECT_EQ(test::read_file_bytes(config_file()), settled);
    const auto second = Config::config_struct();
    EXPECT_EQ(test::yaml_text(second->to_yaml()), test::yaml_text(first->to_yaml()));
    // The record holds the font as a path under share.
    EXPECT_EQ(second->imgui_font, (share / "Cousine-Regular.ttf").string());
    // Every load gets a new instance uuid, even from identical bytes.
    EXPECT_NE(second->instance_uuid, first->instance_uuid);
}

TEST_F(ConfigLoad, ADirectoryInPlaceOfTheFileCountsAsMissing) {
    // A directory at the config path is treated like a missing file: defaults, no error, and the
    // directory left in place.
    fs::create_directories(config_file());
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(fs::is_directory(config_file()));
    EXPECT_EQ(Config::config_struct()->server_local_backends[0].name, "default");
    // write_instance returns false while the directory occupies the path.
    EXPECT_FALSE(Config::write_instance());
}

TEST_F(ConfigLoad, MalformedFilesKeepTheDefaultsAndTheFile) {
    // Each row either changes a clone of the default tree or, when raw is set, replaces the whole
    // file. expected is the exact error text.
    struct Case {
        const char *what;
        std::function<void(YAML::Node &)> change; // applied to the default tree
        std::optional<std::string> raw;           // the whole file instead
        std::string expected;
    };
    // Error paths start with a dot because compare_schema gets an empty prefix. Entries of a
    // sequence are named without an index, as in .server.local_backends.name. An empty file
    // reports all six top-level keys in written order.
    const Case cases[] = {
        {"missing top-level key", [](YAML::Node &r) { r.remove("language"); }, {}, "* .language is missing\n"},
        {"sequence where a map belongs",
         [](YAML::Node &r) { r["imgui"] = YAML::Load("[1, 2]"); },
         {},
         "* .imgui must be a map\n"},
        {"map where a sequence belongs",
         [](YAML::Node &r) { r["server"]["local_backends"] = YAML::Load("{a: 1}"); },
         {},
         "* .server.local_backends must be a sequence\n"},
        {"wrong type", [](YAML::Node &r) { r["loglevel"] = "high"; }, {}, "* .loglevel is not type int\n"},
        {"float that is text",
         [](YAML::Node &r) { r["imgui"]["font_size"] = "big"; },
         {},
         "* .imgui.font_size is not type float\n"},
        {"key present without a value",
         [](YAML::Node &r) { r["imgui"]["enable_dark_mode"] = YAML::Node(); },
         {},
         "* .imgui.enable_dark_mode is not type bool\n"},
        {"entry without its required name",
         [](YAML::Node &r) { r["server"]["local_backends"][0].remove("name"); },
         {},
         "* .server.local_backends.name is missing\n"},
        {"entry that is no map",
         [](YAML::Node &r) { r["server"]["local_backends"].push_back("loose"); },
         {},
         "* .server.local_backends entries must be maps\n"},
        {"two problems in one http entry",
         [](YAML::Node &r) {
             // port is text and host is absent. Both are reported, port before host, in the order
             // the entry's keys are written.
             YAML::Node entry = YAML::Load("{enable: true, port: eighty, ssl: {enable: false, cacert: a, cert: b, "
                                           "key: c}}");
             r["server"]["http_backends"].push_back(entry);
         },
         {},
         "* .server.http_backends.port is not type int\n* .server.http_backends.host is missing\n"},
        {"empty file", nullptr, "",
         "* .language is missing\n* .loglevel is missing\n* .imgui is missing\n* .share_path is missing\n"
         "* .client is missing\n* .server is missing\n"},
        {"a scalar document", nullptr, "just some words\n", "* The config file must be a map of settings\n"},
        {"authentication method the record cannot read",
         [](YAML::Node &r) { r["server"]["local_backends"][0]["authentication"]["method"] = YAML::Load("{a: b}"); },
         {},
         ""}, // checked below: the load reports it and keeps the defaults
    };
    YAML::Node base = default_tree();
    // Every file gets a non-default colormap. Finding the default 21 afterwards proves that no
    // value from the file was applied after a failed check.
    base["client"]["portal"]["colormap"] = 3;
    for (const Case &c : cases) {
        if (c.raw) {
            test::write_file_bytes(config_file(), *c.raw);
        } else {
            YAML::Node tree = YAML::Clone(base);
            c.change(tree);
            write_tree(tree);
        }
        // Captured to show that a failed load neither rewrites nor corrects the file.
        const std::string before = test::read_file_bytes(config_file());
        const std::string errors = load();
        if (c.expected.empty()) {
            // rfind(prefix, 0) == 0 is a starts-with test; the text after the prefix is not
            // compared.
            EXPECT_EQ(errors.rfind("* Unable to read config file: ", 0), 0u) << c.what << ": " << errors;
        } else {
            EXPECT_EQ(errors, c.expected) << c.what;
        }
        EXPECT_EQ(test::read_file_bytes(config_file()), before) << c.what;
        EXPECT_EQ(Config::config_struct()->client_portal_colormap, 21) << c.what;
        Config::release_instance();
    }
}

TEST_F(ConfigLoad, AParseErrorLeavesTheUsersFileUntouched) {
    // imgui opens a flow sequence that never closes, so parsing fails before any schema check
    // runs.
    const std::string broken = "language: 0\nimgui: [unclosed\nloglevel: 2\n";
    // The share directory must exist before the file can be written into it.
    fs::create_directories(share);
    test::write_file_bytes(config_file(), broken);
    const std::string errors = load();
    EXPECT_EQ(errors.rfind("* Unable to parse config file: ", 0), 0u) << errors;
    // The parse report ends in a newline, like the schema reports.
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_EQ(test::read_file_bytes(config_file()), broken);
    // A parse failure leaves the record at its defaults, including loglevel 2.
    EXPECT_EQ(Config::config_struct()->loglevel, 2);
}

TEST_F(ConfigLoad, OutOfRangeValuesAreCorrectedReportedAndWrittenBack) {
    struct Case {
        const char *what;
        std::function<void(YAML::Node &)> change;
        std::string expected;
        std::vector<std::pair<std::string, std::string>> values; // in the rewritten file
    };
    // Builds a change that walks a dotted path and replaces the last key with the parsed value, so
    // "[]" becomes an empty sequence and "-1" becomes a number.
    const auto set = [](const char *path, const char *value) {
        return [path = std::string(path), value = std::string(value)](YAML::Node &root) {
            std::vector<std::string> parts;
            std::istringstream in(path);
            for (std::string part; std::getline(in, part, '.');) {
                parts.push_back(part);
            }
            YAML::Node node = root;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                // reset rebinds the handle to the child. Plain assignment on a yaml-cpp node would
                // instead overwrite the parent's value inside the tree.
                node.reset(node[parts[i]]);
            }
            node[parts.back()] = YAML::Load(value);
        };
    };
    // Applies two changes to the same tree, in order.
    const auto both = [](std::function<void(YAML::Node &)> a, std::function<void(YAML::Node &)> b) {
        return [a, b](YAML::Node &r) {
            a(r);
            b(r);
        };
    };
    // An unknown method is reset to 0 but its limit is not checked, so 500 stays. A method 2 limit
    // of 0.1f is reported after widening to double, which is why it shows as 0.10000000149011612.
    const std::string memory = "* server.engine.memory_limit ";
    // Limits as the rows require them: time_direction runs from 0 to 7, otherwise 0. The audible
    // min is at least 5 and the max at most 20000, each reset to its bound, and a span of 1000 or
    // less resets both to 20 and 10000. memory_limit runs from 10 to 80 for method 0 and from 20
    // to 90 for method 1, and is at least 1 for method 2. min_disk_space_GB is at least 1. In
    // these rows an out-of-range value is moved to the bound it crossed.
    const Case cases[] = {
        {"time direction below 0",
         set("client.portal.time_direction", "-1"),
         time_direction_message("-1"),
         {{"client.portal.time_direction", "0"}}},
        {"time direction 8",
         set("client.portal.time_direction", "8"),
         time_direction_message("8"),
         {{"client.portal.time_direction", "0"}}},
        {"time direction 7 passes",
         set("client.portal.time_direction", "7"),
         "",
         {{"client.portal.time_direction", "7"}}},
        {"audible min below 5",
         set("client.portal.audible_range.min", "4.5"),
         "* client.portal.audible_range.min 4.5 is not valid. Please edit your config to use a value greater than 5\n"
         "  Defaulting to 5\n",
         {{"client.portal.audible_range.min", "5"}}},
        {"audible max above 20000",
         set("client.portal.audible_range.max", "20000.5"),
         "* client.portal.audible_range.max 20000.5 is not valid. Please edit your config to use a value less than "
         "20000\n  Defaulting to 20000\n",
         {{"client.portal.audible_range.max", "20000"}}},
        {"audible 5 to 20000 passes",
         both(set("client.portal.audible_range.min", "5"), set("client.portal.audible_range.max", "20000")),
         "",
         {{"client.portal.audible_range.min", "5"}, {"client.portal.audible_range.max", "20000"}}},
        {"audible range narrower than 1000",
         both(set("client.portal.audible_range.min", "100"), set("client.portal.audible_range.max", "1050")),
         "* client.portal.audible_range.min/max 100/1050 is not valid. Please edit your config to ensure max - min > "
         "1000\n  Defaulting to 20, 10000\n",
         {{"client.portal.audible_range.min", "20"}, {"client.portal.audible_range.max", "10000"}}},
        {"unknown memory method leaves the limit unjudged",
         both(set("server.engine.memory_limit_method", "7"), set("server.engine.memory_limit", "500")),
         "* server.engine.memory_limit_method 7 is not valid. Please edit your config to use available "
         "memory_limit_method:\n    0 = percent used\n    1 = percent free\n    2 = GB used\n    3 = GB free\n"
         "  Defaulting to 0\n",
         {{"server.engine.memory_limit_method", "0"}, {"server.engine.memory_limit", "500"}}},
        {"percent used below 10",
         set("server.engine.memory_limit", "5"),
         memory + "5 is not valid. Please edit your config to use a value between 10 and 80\n  Defaulting to 10\n",
         {{"server.engine.memory_limit", "10"}}},
        {"percent free above 90",
         both(set("server.engine.memory_limit_method", "1"), set("server.engine.memory_limit", "95.5")),
         memory + "95.5 is not valid. Please edit your config to use a value between 20 and 90\n  Defaulting to 90\n",
         {{"server.engine.memory_limit", "90"}}},
        {"gigabytes below 1, shown widened to double",
         both(set("server.engine.memory_limit_method", "2"), set("server.engine.memory_limit", "0.1")),
         memory + "0.10000000149011612 is not valid. Please edit your config to use a value greater than 1\n"
                  "  Defaulting to 1\n",
         {{"server.engine.memory_limit", "1"}}},
        {"disk space below 1",
         set("server.engine.min_disk_space_GB", "0.5"),
         "* server.engine.min_disk_space_GB 0.5 is not valid. Please edit your config to use a value greater than 1\n"
         "  Defaulting to 1\n",
         {{"server.engine.min_disk_space_GB", "1"}}},
        {"backend index past the list",
         set("server.current_local_backend", "1"),
         current_backend_message("1"),
         {{"server.current_local_backend", "0"}}},
        {"negative index and no backends",
         both(set("server.current_local_backend", "-1"), set("server.local_backends", "[]")),
         current_backend_message("-1") + current_backend_message("0"),
         {{"server.current_local_backend", "0"}}},
        {"loglevel other than 2", set("loglevel", "3"), LOGLEVEL_3, {{"loglevel", "2"}}},
        {"language other than English",
         set("language", "1"),
         "* Language 1 not supported.\n  Please edit your config to use available language:\n    0 = English\n"
         "  Defaulting to 0 = English\n",
         {{"language", "0"}}},
    };
    // With an empty backend list, the reset index 0 is still past the end, so a second message
    // reports 0.
    const YAML::Node base = default_tree();
    for (const Case &c : cases) {
        YAML::Node tree = YAML::Clone(base);
        c.change(tree);
        write_tree(tree);
        // Corrections are both reported and written back to the file, unlike schema faults, which
        // leave the file alone.
        EXPECT_EQ(load(), c.expected) << c.what;
        const YAML::Node written = YAML::LoadFile(config_file().string());
        for (const auto &[path, value] : c.values) {
            EXPECT_EQ(scalar_at(written, path), value) << c.what << ": " << path;
        }
        // The first listed value is also checked in the in-memory record, not only in the file.
        EXPECT_EQ(scalar_at(Config::config_struct()->to_yaml(), c.values[0].first), c.values[0].second) << c.what;
        Config::release_instance();
    }
}

TEST_F(ConfigLoad, KeysWithADefaultAreAddedToTheFile) {
    YAML::Node tree = default_tree();
    // Removing these keys is not an error. The load fills them in and writes the file back, with
    // enable true.
    tree["server"]["local_backends"][0].remove("enable");
    tree["server"]["local_backends"][0].remove("check_data_hash");
    // This http entry lacks check_data_hash and timeout_ms, which are filled with true and 30000.
    tree["server"]["http_backends"].push_back(
        YAML::Load("{enable: false, port: 8080, host: h, ssl: {enable: false, cacert: '', cert: '', key: ''}}"));
    write_tree(tree);
    EXPECT_EQ(load(), "");
    const YAML::Node written = YAML::LoadFile(config_file().string());
    EXPECT_EQ(written["server"]["local_backends"][0]["check_data_hash"].as<std::string>(), "true");
    EXPECT_EQ(written["server"]["local_backends"][0]["enable"].as<std::string>(), "true");
    EXPECT_EQ(written["server"]["http_backends"][0]["check_data_hash"].as<std::string>(), "true");
    EXPECT_EQ(written["server"]["http_backends"][0]["timeout_ms"].as<std::string>(), "30000");
    // An http entry's name is built from host and port when it is read.
    EXPECT_EQ(Config::config_struct()->server_http_backends.at(0).name, "h:8080");
}

TEST_F(ConfigLoad, SharePathSettingsResolveOrFailTheLoad) {
    const YAML::Node base = default_tree();
    test::ScopedEnv vars;
    // ZV_SHARE_ROOT points at the real share so that a ${...} reference resolves. ZV_UNSET_SHARE
    // is removed for the failing row.
    vars.set("ZV_SHARE_ROOT", share.string());
    vars.set("ZV_UNSET_SHARE", std::nullopt);
    fs::create_directories(share / "other");

    struct Case {
        const char *what;
        std::string share_path;
        std::string expected_error;
        fs::path expected_share_dir;
    };
    // Unlike schema reports, these path errors carry no trailing newline, and the
    // unresolved-variable one starts with a newline. A YAML null is read as the text null and
    // resolved under share. An existing relative folder is adopted as the share directory even
    // though the font check then fails.
    const Case cases[] = {
        {"reference to a set variable", "${ZV_SHARE_ROOT}", "", share},
        {"reference to an unset variable", "${ZV_UNSET_SHARE}/x",
         "\n* Unable to resolve ${ZV_UNSET_SHARE}/x. ZV_UNSET_SHARE not found in environment variables.", share},
        {"empty value reads as the name null", "", "* share_path " + (share / "null").string() + " doesn't exist",
         share},
        {"relative folder without fonts", "other",
         "* imgui.font " + (share / "other" / "Cousine-Regular.ttf").string() + " doesn't exist", share / "other"},
        {"a regular file", "zelvane_config.yml", "* share_path " + config_file().string() + " is not a directory",
         share},
    };
    for (const Case &c : cases) {
        YAML::Node tree = YAML::Clone(base);
        // The empty row writes a YAML null, not an empty string.
        tree["share_path"] = c.share_path.empty() ? YAML::Node() : YAML::Node(c.share_path);
        write_tree(tree);
        const std::string before = test::read_file_bytes(config_file());
        EXPECT_EQ(load(), c.expected_error) << c.what;
        EXPECT_EQ(get_share_dir(), c.expected_share_dir) << c.what;
        if (c.expected_error.empty()) {
            // A successful load writes the share path back in resolved form.
            EXPECT_EQ(scalar_at(YAML::LoadFile(config_file().string()), "share_path"), share.string()) << c.what;
        } else {
            // On failure the file stays as written and the record keeps the default share path.
            EXPECT_EQ(test::read_file_bytes(config_file()), before) << c.what;
            EXPECT_EQ(Config::config_struct()->share_path, share.string()) << c.what;
        }
        Config::release_instance();
    }
}

TEST_F(ConfigLoad, RelativeDataDirectoriesResolveUnderTheAcceptedSharePath) {
    YAML::Node tree = default_tree();
    fs::create_directories(share / "other");
    tree["share_path"] = "other";
    // Absolute font paths under the old share let the font check pass with other as the share
    // directory.
    tree["imgui"]["font"] = (share / "Cousine-Regular.ttf").string();
    tree["imgui"]["font_bold"] = (share / "Cousine-Bold.ttf").string();
    tree["server"]["local_backends"][0]["data_directory"] = "data";
    write_tree(tree);
    EXPECT_EQ(load(), "");
    const auto record = Config::config_struct();
    const LocalBackendConfig &entry = record->server_local_backends.at(0);
    // The relative data directory is resolved against the newly accepted share path, created, and
    // its entry enabled.
    EXPECT_EQ(entry.data_directory, (share / "other" / "data").string());
    EXPECT_TRUE(entry.enable);
    EXPECT_TRUE(fs::is_directory(share / "other" / "data"));
}

TEST_F(ConfigLoad, UnusableDataDirectoriesSwitchTheirEntryOff) {
    const YAML::Node base = default_tree();
    fs::create_directories(share);
    test::write_file_bytes(share / "plain_file", "x");
    test::ScopedEnv env_unset("ZV_UNSET_DATA", std::nullopt);

    struct Case {
        const char *what;
        std::string data_directory;
        std::string expected_error;
        std::string stored_directory;
    };
    const Case cases[] = {
        // Earlier messages are replaced, later ones appended.
        {"a regular file", (share / "plain_file").string(),
         "* server.local_backends.data_directory " + (share / "plain_file").string() + " is not a directory" +
             LOGLEVEL_3,
         (share / "plain_file").string()},
        {"an unset variable", "${ZV_UNSET_DATA}/d",
         time_direction_message("9") +
             "\n* Unable to resolve ${ZV_UNSET_DATA}/d. ZV_UNSET_DATA not found in environment variables." + LOGLEVEL_3,
         "${ZV_UNSET_DATA}/d"},
        {"cannot be created (quietly)", (share / "plain_file" / "sub").string(),
         time_direction_message("9") + LOGLEVEL_3, (share / "plain_file" / "sub").string()},
    };
    // Each row also sets time direction 9 and loglevel 3, so the messages around the data
    // directory fault show what it replaced and what followed.
    for (const Case &c : cases) {
        YAML::Node tree = YAML::Clone(base);
        tree["client"]["portal"]["time_direction"] = 9;
        tree["loglevel"] = 3;
        tree["server"]["local_backends"][0]["data_directory"] = c.data_directory;
        write_tree(tree);
        // In every row the entry is switched off and the directory is kept as written. Unlike
        // schema faults, the file is rewritten with enable false and the corrected loglevel.
        EXPECT_EQ(load(), c.expected_error) << c.what;
        const auto record = Config::config_struct();
        const LocalBackendConfig &entry = record->server_local_backends.at(0);
        EXPECT_FALSE(entry.enable) << c.what;
        EXPECT_EQ(entry.data_directory, c.stored_directory) << c.what;
        const YAML::Node written = YAML::LoadFile(config_file().string());
        EXPECT_EQ(written["server"]["local_backends"][0]["enable"].as<std::string>(), "false") << c.what;
        EXPECT_EQ(scalar_at(written, "loglevel"), "2") << c.what;
        Config::release_instance();
    }
}

TEST_F(ConfigLoad, AnUnreadableDataDirectorySwitchesItsEntryOff) {
    YAML::Node tree = default_tree();
    const fs::path locked = share / "locked";
    fs::create_directories(locked);
    // Access is removed, then a directory read checks whether the restriction binds this user. If
    // the read still succeeds, access is restored and the test is skipped.
    fs::permissions(locked, fs::perms::none);
    std::error_code error;
    fs::directory_iterator probe(locked, error);
    if (!error) {
        fs::permissions(locked, fs::perms::owner_all);
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    tree["server"]["local_backends"][0]["data_directory"] = locked.string();
    write_tree(tree);
    const std::string errors = load();
    // Access is restored right after the load, so the temporary share can be removed even if a
    // check below fails.
    fs::permissions(locked, fs::perms::owner_all);
    // Only the prefix is compared; the reason after it is not.
    EXPECT_EQ(errors.rfind("* server.local_backends.data_directory " + locked.string() + " cannot be read: ", 0), 0u)
        << errors;
    EXPECT_FALSE(Config::config_struct()->server_local_backends.at(0).enable);
}

TEST_F(ConfigLoad, CaCertificatesAreOptionalButMustBeFiles) {
    const YAML::Node base = default_tree();
    fs::create_directories(share / "certs_dir");
    // Writes a clone of the defaults holding one enabled ssl http entry with the given cacert.
    const auto with_cacert = [&](const std::string &cacert) {
        YAML::Node tree = YAML::Clone(base);
        YAML::Node entry = YAML::Load("{enable: true, port: 443, host: h, ssl: {enable: true, cert: '', key: ''}}");
        entry["ssl"]["cacert"] = cacert;
        tree["server"]["http_backends"].push_back(entry);
        write_tree(tree);
    };

    // A cacert that does not exist is accepted and stored as a path under share.
    with_cacert("missing.pem");
    EXPECT_EQ(load(), "");
    EXPECT_EQ(Config::config_struct()->server_http_backends.at(0).ssl_cacert, (share / "missing.pem").string());
    Config::release_instance();

    with_cacert("certs_dir");
    const std::string before = test::read_file_bytes(config_file());
    // A cacert naming a directory fails the load. The record keeps no http entries and the file
    // stays unchanged, and this message has no trailing newline.
    EXPECT_EQ(load(), "* server.http_backends.ssl.cacert " + (share / "certs_dir").string() + " is not a file");
    EXPECT_TRUE(Config::config_struct()->server_http_backends.empty());
    EXPECT_EQ(test::read_file_bytes(config_file()), before);
}

TEST_F(ConfigLoad, FontsAreWrittenAtEveryLoadOfAFileAndAfterEverySave) {
    load();
    Config::release_instance();
    for (const char *font : FONT_FILES) {
        // Removing the fonts shows that the next load writes them again, and the save after it
        // does too.
        fs::remove(share / font);
    }
    EXPECT_EQ(load(), "");
    for (const char *font : FONT_FILES) {
        EXPECT_TRUE(fs::is_regular_file(share / font)) << font;
        fs::remove(share / font);
    }
    EXPECT_TRUE(Config::write_instance());
    for (const char *font : FONT_FILES) {
        EXPECT_TRUE(fs::is_regular_file(share / font)) << font;
    }
}

TEST_F(ConfigLoad, AFailedSaveIsReportedAndKeepsTheOldFile) {
    load();
    const std::string before = test::read_file_bytes(config_file());
    Config::update([](ConfigStruct &c) { c.client_portal_colormap = 4; });
    // A directory at the temporary save path makes the save fail, and the existing file keeps its
    // bytes.
    fs::create_directories(share / "zelvane_config.yml.tmp");
    EXPECT_FALSE(Config::write_instance());
    EXPECT_EQ(test::read_file_bytes(config_file()), before);
    fs::remove(share / "zelvane_config.yml.tmp");
    // Once the directory is gone, the save succeeds and carries the change made through update.
    EXPECT_TRUE(Config::write_instance());
    EXPECT_EQ(scalar_at(YAML::LoadFile(config_file().string()), "client.portal.colormap"), "4");
}

TEST_F(ConfigLoad, TheRecordIsGoneAfterRelease) {
    load();
    const auto held = Config::config_struct();
    Config::release_instance();
    try {
        // After release, reads throw with this exact message, and saves return false.
        Config::config_struct();
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Config::config_struct is null");
    }
    EXPECT_THROW(Config::snapshot(), std::runtime_error);
    EXPECT_FALSE(Config::write_instance());
    EXPECT_EQ(held->share_path, share.string()); // holders keep their record alive
}

TEST_F(ConfigLoad, WorkerThreadsNeverSeeAHalfChangedRecord) {
    load();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    // Takes snapshots until stopped, counting reads so that the writer loop can wait for real
    // overlap.
    std::thread reader([&] {
        while (!stop) {
            ++reads;
            const auto snapshot = Config::snapshot();
            // update sets width first and height last, and makes colormap equal to the list size.
            // A snapshot where either pair differs has caught an update half applied.
            if (snapshot->client_imgui_display_size_width != snapshot->client_imgui_display_size_height ||
                snapshot->server_http_backends.size() != static_cast<std::size_t>(snapshot->client_portal_colormap)) {
                ++torn;
            }
        }
    });
    // Keep changing until the reader has looked many times, so that the two really overlap.
    for (int i = 0; i < 2000 || reads < 2000; ++i) {
        Config::update([i](ConfigStruct &c) {
            c.client_imgui_display_size_width = i;
            // Rebuilding a list takes long enough for an unguarded reader to land in the middle.
            c.server_http_backends.assign(static_cast<std::size_t>(i % 50),
                                          HttpBackendConfig(true, "host.example", i, "ca.pem", true, i));
            // i % 50 gives the list length and colormap the same value, so the reader's size check
            // holds for every complete record.
            c.client_portal_colormap = i % 50;
            c.client_imgui_display_size_height = i;
        });
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(ConfigLogLevel, MapsTheConfiguredLevelOntoTheConsoleSink) {
    // Levels 0 to 4 map to err through trace, 5 maps to critical, and any value outside 0 to 5
    // gives -1.
    const std::pair<int, int> cases[] = {
        {0, spdlog::level::err},
        {1, spdlog::level::warn},
        {2, spdlog::level::info},
        {3, spdlog::level::debug},
        {4, spdlog::level::trace},
        {5, spdlog::level::critical},
        {6, -1},
        {-1, -1},
    };
    for (const auto &[loglevel, sink_level] : cases) {
        EXPECT_EQ(sink_level_for_loglevel(loglevel), sink_level) << loglevel;
    }
}

TEST(CompareSchema, AddsDefaultsAndReportsEveryProblem) {
    // A schema leaf names a type, and an underscore suffix gives the default inserted when the key
    // is absent. none accepts any value. A sequence is checked against its single schema entry for
    // every element.
    const YAML::Node schema = YAML::Load("{a: int,b: bool_true,c: {d: string},e: [{f: long_5,g: none}],h: weird,"
                                         "i: double}");
    YAML::Node node = YAML::Load("{a: 1, c: {d: [x]}, e: [{g: {any: thing}}, {f: 6, g: 1}], h: 1, i: 2.5}");
    std::string errors;
    compare_schema(node, schema, "", errors);
    // Only two problems are reported: .c.d holds a sequence instead of a string, and h has an
    // unknown schema type. The missing b and the first entry's missing f are not errors but
    // receive their defaults, while the second entry keeps f at 6. g accepts a map and a number
    // alike.
    EXPECT_EQ(errors, "* .c.d is not type string\n* schema .h has unsupported type\n");
    EXPECT_EQ(node["b"].as<std::string>(), "true");
    EXPECT_EQ(node["e"][0]["f"].as<std::string>(), "5");
    EXPECT_EQ(node["e"][1]["f"].as<std::string>(), "6");
}

} // namespace
} // namespace zelvane
