// Child processes for tests of the programs themselves.
#include "support/child_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zelvane::test {

namespace {

// Starts from a copy of this process's environment, drops entries that have no '=', then applies
// the changes: a value sets or replaces the variable, an empty optional removes it. The result is
// sorted by name, since it comes from a map.
std::vector<std::string> environment_texts(const std::map<std::string, std::optional<std::string>> &changes) {
    std::map<std::string, std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto &[name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> texts;
    for (const auto &[name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    return texts;
}

} // namespace

ChildProgram::ChildProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                           const std::map<std::string, std::optional<std::string>> &environment,
                           const std::filesystem::path &working_dir, const std::vector<int> &ignored) {
    // The strings stay alive until execve, because envp and argv only point into their buffers.
    // Building them before the fork means the child does no allocating.
    std::vector<std::string> env_texts = environment_texts(environment);
    std::vector<char *> envp;
    for (auto &text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string program_text = program.string();
    std::vector<std::string> argument_texts = arguments;
    std::vector<char *> argv{program_text.data()};
    for (auto &text : argument_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    // Both capture paths are built in the parent, so the child only opens files.
    const std::string out_path = (capture_ / "out").string();
    const std::string err_path = (capture_ / "err").string();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit code 126 means redirection or chdir failed in the child. Code 127 means execve
        // itself failed. result() reports either one as an ordinary exit code.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
            ::_exit(126);
        }
        // As from a terminal: a test runner started in the background ignores SIGINT, and its children would too.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        for (const int signal_number : ignored) {
            ::signal(signal_number, SIG_IGN);
        }
        // A signal mask is inherited across fork and exec, so it is cleared here to let the
        // program see every signal.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program_text.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

// kill() does nothing once the child has been reaped. Otherwise it kills the child and waits for
// it, so a test never leaves a zombie behind.
ChildProgram::~ChildProgram() {
    try {
        kill();
    } catch (const std::exception &) {
        // Nothing left to reap.
    }
}

bool ChildProgram::ended() {
    return reap(false);
}

void ChildProgram::wait() {
    reap(true);
}

// Checking ended() first means a pid that has already been reaped, and could now belong to another
// process, is never signalled.
void ChildProgram::send_signal(int signal_number) {
    if (!ended()) {
        ::kill(pid_, signal_number);
    }
}

void ChildProgram::kill() {
    if (!ended()) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

std::string ChildProgram::output_so_far() const {
    return read_file_bytes(capture_ / "out");
}

ProgramRun ChildProgram::result() const {
    ProgramRun run;
    // A child ended by a signal gets 128 plus its number, so SIGKILL (9) reads as 137. status_
    // only means something after reap has seen the child end.
    run.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    run.out = read_file_bytes(capture_ / "out");
    run.err = read_file_bytes(capture_ / "err");
    return run;
}

// WNOHANG makes waitpid return 0 while the child still runs. EINTR retries the wait. ended_ makes
// later calls return true without waiting again.
bool ChildProgram::reap(bool block) {
    while (!ended_) {
        const pid_t done = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (done == pid_) {
            ended_ = true;
        } else if (done == 0) {
            return false;
        } else if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
        }
    }
    return true;
}

} // namespace zelvane::test
