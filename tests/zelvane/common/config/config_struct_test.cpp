// The configuration record: defaults, YAML in and out, and the embedded schema.
#include "zelvane/common/config/config_struct.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <regex>

#include "support/scoped_env.h"
#include "support/share_dir_fixture.h"
#include "support/temp_dir.h"
#include "support/yaml_text.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/config/config.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

using ConfigStructTest = test::ShareDirFixture;

// Constructing the record is enough to create the share directory. The default local backend
// points at engine_data under share and starts disabled.
TEST_F(ConfigStructTest, DefaultRecordCreatesTheShareDirectoryAndHoldsTheDefaults) {
    const ConfigStruct c;
    EXPECT_TRUE(fs::is_directory(share));
    EXPECT_EQ(c.share_path, share.string());
    EXPECT_EQ(c.loglevel, 2);
    EXPECT_EQ(c.imgui_font, "Cousine-Regular.ttf");
    EXPECT_FLOAT_EQ(c.imgui_font_size, 13.0f);
    EXPECT_EQ(c.client_portal_colormap, 21);
    EXPECT_FLOAT_EQ(c.client_portal_audible_range_max, 10000.0f);
    EXPECT_EQ(c.server_zelvane_public_local, "prevent");
    ASSERT_EQ(c.server_local_backends.size(), 1u);
    EXPECT_EQ(c.server_local_backends[0].name, "default");
    EXPECT_EQ(c.server_local_backends[0].data_directory, (share / "engine_data").string());
    EXPECT_FALSE(c.server_local_backends[0].enable);
    EXPECT_TRUE(c.server_http_backends.empty());
    ASSERT_TRUE(c.strings);
    EXPECT_EQ(c.strings->tag_labels.at(4).name, "SETI Candidate");
}

TEST_F(ConfigStructTest, EveryRecordGetsItsOwnInstanceUuid) {
    // Lower-case hex in 8-4-4-4-12 groups. The uuid is not among the written keys, so from_yaml
    // gives the read record a new one, which differs from the source.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    const ConfigStruct a;
    const ConfigStruct b;
    const auto c = ConfigStruct::from_yaml(a.to_yaml());
    EXPECT_TRUE(std::regex_match(a.instance_uuid, form)) << a.instance_uuid;
    EXPECT_TRUE(std::regex_match(c->instance_uuid, form)) << c->instance_uuid;
    EXPECT_NE(a.instance_uuid, b.instance_uuid);
    EXPECT_NE(a.instance_uuid, c->instance_uuid);
}

TEST_F(ConfigStructTest, WritesEveryKeyInFileOrder) {
    ConfigStruct c;
    // A single http entry makes the expected text show how a sequence entry is laid out, including
    // its nested ssl map and timeout_ms.
    c.server_http_backends.emplace_back(false, "h", 81, "", true, 30000);
    // The comparison is on exact text. Key order, indentation, 13.0f written as 13, and empty
    // strings written as "" all count, so a new field must appear here at its written position.
    const std::string expected = "language: 0\n"
                                 "loglevel: 2\n"
                                 "imgui:\n"
                                 "  enable_viewports: false\n"
                                 "  enable_dark_mode: true\n"
                                 "  font: Cousine-Regular.ttf\n"
                                 "  font_bold: Cousine-Bold.ttf\n"
                                 "  font_size: 13\n"
                                 "share_path: " +
                                 share.string() +
                                 "\n"
                                 "client:\n"
                                 "  imgui:\n"
                                 "    display_size:\n"
                                 "      width: 1200\n"
                                 "      height: 800\n"
                                 "  portal:\n"
                                 "    colormap: 21\n"
                                 "    default_size:\n"
                                 "      width: 480\n"
                                 "      height: 400\n"
                                 "    time_direction: 0\n"
                                 "    audible_range:\n"
                                 "      min: 20\n"
                                 "      max: 10000\n"
                                 "server:\n"
                                 "  imgui:\n"
                                 "    display_size:\n"
                                 "      width: 1200\n"
                                 "      height: 800\n"
                                 "  engine:\n"
                                 "    memory_limit_method: 0\n"
                                 "    memory_limit: 80\n"
                                 "    iq_default: false\n"
                                 "    min_disk_space_GB: 5\n"
                                 "  zelvane_public:\n"
                                 "    local: prevent\n"
                                 "  current_local_backend: 0\n"
                                 "  local_backends:\n"
                                 "    - authentication:\n"
                                 "        method: \"\"\n"
                                 "      data_directory: " +
                                 (share / "engine_data").string() +
                                 "\n"
                                 "      name: default\n"
                                 "      enable: false\n"
                                 "      check_data_hash: true\n"
                                 "  http_backends:\n"
                                 "    - enable: true\n"
                                 "      port: 81\n"
                                 "      host: h\n"
                                 "      ssl:\n"
                                 "        enable: false\n"
                                 "        cacert: \"\"\n"
                                 "        cert: \"\"\n"
                                 "        key: \"\"\n"
                                 "      check_data_hash: true\n"
                                 "      timeout_ms: 30000";
    EXPECT_EQ(test::yaml_text(c.to_yaml()), expected);
}

TEST_F(ConfigStructTest, ReadingTheWrittenDocumentGivesTheSameRecord) {
    // The default entry's data directory exists before populate() runs on it.
    fs::create_directories(share / "engine_data");
    ConfigStruct c;
    c.server_local_backends[0].populate();
    c.imgui_enable_viewports = true;
    c.imgui_font_size = 15.5f;
    c.client_portal_time_direction = 5;
    c.client_portal_audible_range_min = 0.1f;
    c.server_engine_memory_limit = 33.3f;
    // A second entry, with a directory that does not exist and its own authentication method,
    // shows that every entry survives the trip, not just the default one.
    c.server_local_backends.emplace_back("second", (dir / "second").string(), false);
    c.server_local_backends.back().authentication_method = "none";
    c.server_http_backends.emplace_back(true, "example.org", 443, "ca.pem", false, 10);

    // The record is written to text, parsed back as a file load would, and written again. Equal
    // text shows that no field is lost or changed.
    const auto back = ConfigStruct::from_yaml(YAML::Load(test::yaml_text(c.to_yaml())));
    EXPECT_EQ(test::yaml_text(back->to_yaml()), test::yaml_text(c.to_yaml()));
    // 0.1f passes through decimal text and comes back as the same float.
    EXPECT_FLOAT_EQ(back->client_portal_audible_range_min, 0.1f);
    // Free space is measured again by every scan and moves with everything else on the volume.
    auto without_free_space = [](std::vector<LocalBackendConfig> entries) {
        for (LocalBackendConfig &e : entries) {
            e.free_space = 0;
        }
        return entries;
    };
    EXPECT_EQ(without_free_space(back->server_local_backends), without_free_space(c.server_local_backends));
    EXPECT_EQ(back->server_http_backends, c.server_http_backends);
}

TEST_F(ConfigStructTest, AnEmptyLocalBackendListStaysEmpty) {
    YAML::Node root = ConfigStruct().to_yaml();
    // An explicit empty sequence is kept as it is and is not refilled with the default entry.
    root["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence);
    EXPECT_TRUE(ConfigStruct::from_yaml(root)->server_local_backends.empty());
    // Both lists are always written, as empty sequences when empty.
    const YAML::Node written = YAML::Load(test::yaml_text(ConfigStruct::from_yaml(root)->to_yaml()));
    EXPECT_TRUE(written["server"]["local_backends"].IsSequence());
    EXPECT_EQ(written["server"]["local_backends"].size(), 0u);
    EXPECT_TRUE(written["server"]["http_backends"].IsSequence());
}

TEST_F(ConfigStructTest, TheSchemaDescribesTheWrittenDocument) {
    // The byte length of the embedded schema is pinned, so any edit to the schema text must also
    // update this number.
    EXPECT_EQ(config_schema_text().size(), 856u);
    const YAML::Node schema = YAML::Load(config_schema_text());
    ASSERT_TRUE(schema.IsMap());
    // A schema leaf names a type, and after an underscore the default that is added when the key
    // is missing: here long, with 30000.
    EXPECT_EQ(schema["server"]["http_backends"][0]["timeout_ms"].as<std::string>(), "long_30000");
    ConfigStruct c;
    // An http entry is added so that its fields are also checked against the schema's sequence
    // entry.
    c.server_http_backends.emplace_back(true, "h", 1, "", true, 1);
    std::string errors;
    // An empty error text means every written key has the type the schema gives it.
    compare_schema(c.to_yaml(), schema, "", errors);
    EXPECT_EQ(errors, "");
}

TEST_F(ConfigStructTest, ShareableTagPathLiesInItsFolder) {
    const ConfigStruct c;
    // Asking for the path creates the shareable_tags folder as a side effect, and the tag name
    // gets a .png suffix.
    const fs::path path = c.shareable_tag_path("tag-1");
    EXPECT_EQ(path, share / "shareable_tags" / "tag-1.png");
    EXPECT_TRUE(fs::is_directory(share / "shareable_tags"));
}

TEST(ConfigStructWithoutShare, NoShareDirectoryIsAClearErrorAndCreatesNothing) {
    test::TempDir dir;
    const fs::path cwd = fs::current_path();
    // Running in an empty directory means anything the constructor creates relative to the current
    // path would show up in the final emptiness check.
    fs::current_path(dir.path());
    {
        test::ScopedEnv env;
        // With these four variables unset, the constructor throws instead of settling on a share
        // directory.
        for (const char *name : {"ZELVANE_SHARE", "APPDATA", "XDG_DATA_HOME", "HOME"}) {
            env.set(name, std::nullopt);
        }
        try {
            ConfigStruct c;
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("No share directory"), std::string::npos) << e.what();
        }
    }
    // The environment is restored when env leaves scope. The working directory is restored here,
    // before the emptiness check.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
} // namespace zelvane
