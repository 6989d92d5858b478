// A built program started as a child process, its standard output and error captured in files until it ends.
#pragma once

#include "support/run_program.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

class ChildProgram {
public:
    // Starts `program` with `arguments`, with SIGINT and SIGTERM at their default effect and no signal blocked (as
    // from a terminal, whatever the test runner inherited), except the signals in `ignored`, which it starts with
    // ignored (as a background job of a shell script). `environment` changes the inherited environment: a value sets
    // the variable, nullopt removes it. An empty `working_dir` keeps the current one. Throws std::runtime_error when
    // no child process can be made.
    ChildProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                 const std::map<std::string, std::optional<std::string>> &environment,
                 const std::filesystem::path &working_dir = {}, const std::vector<int> &ignored = {});
    // A child still running is killed, so that no test leaves one behind.
    ~ChildProgram();
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    // Whether the child has ended, without waiting.
    bool ended();
    void wait();
    // Sends `signal_number` to the child if it is still running; does not wait.
    void send_signal(int signal_number);
    // Kills the child if it is still running and waits for its end.
    void kill();

    int pid() const { return pid_; }

    // What the child has written to its standard output so far.
    std::string output_so_far() const;

    // The exit code (128 + signal number when the child was killed) and the captured output; only once it ended.
    ProgramRun result() const;

private:
    bool reap(bool block);

    TempDir capture_;
    int pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

} // namespace zelvane::test
