// Runs a built program as a child process with a chosen environment and working directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

struct ProgramRun {
    int exit_code = -1; // 128 + signal number when the program was killed
    std::string out;
    std::string err;
};

// `environment` changes the inherited environment: a value sets the variable, nullopt removes it. An empty
// `working_dir` keeps the current one.
ProgramRun run_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                       const std::map<std::string, std::optional<std::string>> &environment = {},
                       const std::filesystem::path &working_dir = {});

// Every entry below `dir`, recursively, as sorted paths relative to it.
std::vector<std::string> list_tree(const std::filesystem::path &dir);

} // namespace zelvane::test
