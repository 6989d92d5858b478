// Loading YAML documents from files, and the files that are no documents.
#include "zelvane/common/base/yaml_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace zelvane {
namespace {

// "yes" reads back as the string "yes". An empty file loads as a Null node and does not throw.
TEST(YamlFileTest, LoadsADocument) {
    test::TempDir dir;
    test::write_file_bytes(dir / "a.yml", "accepted: yes\nlist: [1, 2]\n");
    const YAML::Node node = load_yaml_file(dir / "a.yml");
    EXPECT_EQ(node["accepted"].as<std::string>(), "yes");
    EXPECT_EQ(node["list"].size(), 2u);
    test::write_file_bytes(dir / "empty.yml", "");
    EXPECT_TRUE(load_yaml_file(dir / "empty.yml").IsNull());
}

// A folder, a missing file, a path under a regular file and a path under a missing folder must all
// be absent.
TEST(YamlFileTest, ASettingsFileIsPresentOnlyAsARegularFile) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "folder.yaml");
    test::write_file_bytes(dir / "a.yaml", "x: 1\n");
    EXPECT_TRUE(settings_file_present(dir / "a.yaml"));
    for (const char *name : {"folder.yaml", "missing.yaml", "a.yaml/inside.yaml", "missing/inside.yaml"}) {
        EXPECT_FALSE(settings_file_present(dir / name)) << name;
    }
}

// A folder or a missing file throws runtime_error, and the message must name the file. A file with
// broken syntax throws the YAML library's own exception.
TEST(YamlFileTest, WhatIsNoReadableDocumentThrows) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "folder.yml");
    test::write_file_bytes(dir / "broken.yml", "a: [1, 2\n");
    for (const char *name : {"folder.yml", "missing.yml"}) {
        SCOPED_TRACE(name);
        try {
            load_yaml_file(dir / name);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(load_yaml_file(dir / "broken.yml"), YAML::Exception);
}

} // namespace
} // namespace zelvane
