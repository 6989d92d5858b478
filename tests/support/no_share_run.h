// Check shared by the tests that start a built program with no folder for its own files.
#pragma once

#include <filesystem>

namespace zelvane::test {

// Runs `program` in an empty working folder with HOME, ZELVANE_SHARE, XDG_DATA_HOME and APPDATA unset, and checks
// that it ends with exit code 1, says "No share directory" on standard output and creates no file.
void expect_no_share_directory_refusal(const std::filesystem::path &program);

} // namespace zelvane::test
