// Whole-file writes that never leave a part of a file behind.
#include "zelvane/common/atomic_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, ReplacesTheWholeFile) {
    test::TempDir dir;
    const fs::path path = dir / "file.yml";
    write_file_atomically(path, "a long first version\n");
    write_file_atomically(path, "short");
    EXPECT_EQ(test::read_file_bytes(path), "short");
    EXPECT_FALSE(fs::exists(dir / "file.yml.tmp"));
}

TEST(WriteFileAtomically, AFailedWriteKeepsTheOldFileAndSaysWhy) {
    test::TempDir dir;
    const fs::path path = dir / "file.yml";
    test::write_file_bytes(path, "old contents");

    // The temporary file cannot be opened: a directory holds its name.
    fs::create_directory(dir / "file.yml.tmp");
    try {
        write_file_atomically(path, "new contents");
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to write " + path.string() + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(test::read_file_bytes(path), "old contents");
    fs::remove(dir / "file.yml.tmp");

    // The rename fails: the target is a directory. The temporary file must not be left behind.
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    EXPECT_THROW(write_file_atomically(folder, "bytes"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
}

} // namespace
} // namespace zelvane
