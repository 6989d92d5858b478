// Checks shared by the tests that start a built program with -h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelvane::test {

// Runs `program` with `option` ("-h", "--help", ...) in an empty working folder, with HOME, ZELVANE_SHARE and
// XDG_DATA_HOME pointing at empty folders and APPDATA unset, and checks the exit code, that standard output contains
// every text of `expected_out` (standard error every text of `expected_err`), and that no file appeared anywhere in
// those folders.
void expect_program_run(const std::filesystem::path &program, const std::string &option, int exit_code,
                        const std::vector<std::string> &expected_out, const std::vector<std::string> &expected_err);

} // namespace zelvane::test
