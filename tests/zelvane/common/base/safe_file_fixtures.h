// What the tests of a pair's save share: the folder's files as names to bytes, a save that the disk cuts short and
// the next save after a failed or interrupted one.
#pragma once

#include "zelvane/common/base/safe_file.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace zelvane::test {

using Files = std::map<std::string, std::string>;

// Writes each of `files` into `dir`.
inline void write_files(const TempDir &dir, const Files &files) {
    for (const auto &[name, bytes] : files) {
        write_file_bytes(dir / name, bytes);
    }
}

// A save of x.meta and x.data in `dir` that cannot write its data whole; it must fail saying so.
inline void save_failing_while_writing(const TempDir &dir) {
    const FileSizeLimit full_disk(4096);
    try {
        write_files_together(dir / "x.meta", "third meta", dir / "x.data", std::string(64 * 1024, 'd'));
        ADD_FAILURE() << "a save that could not write its data succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("write failed"), std::string::npos) << e.what();
    }
}

// The next save of x.meta and x.data in `dir`, which first resolves whatever an earlier save left: one that fails
// while writing leaves `after_failed_save`; one that succeeds leaves only its own pair.
inline void expect_the_next_save_to_resolve(const TempDir &dir, bool next_fails, const Files &after_failed_save) {
    if (next_fails) {
        save_failing_while_writing(dir);
        EXPECT_EQ(folder_bytes(dir.path()), after_failed_save);
    } else {
        write_files_together(dir / "x.meta", "third meta", dir / "x.data", "third data");
        EXPECT_EQ(folder_bytes(dir.path()), (Files{{"x.meta", "third meta"}, {"x.data", "third data"}}));
    }
}

} // namespace zelvane::test
