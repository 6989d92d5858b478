// Child processes for tests of the programs themselves.
#include "support/run_program.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zelvane::test {

ProgramRun run_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                       const std::map<std::string, std::optional<std::string>> &environment,
                       const std::filesystem::path &working_dir) {
    std::map<std::string, std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto &[name, value] : environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> env_texts;
    for (const auto &[name, value] : variables) {
        env_texts.push_back(name + "=" + value);
    }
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

    TempDir capture;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(program_text.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
        }
    }
    ProgramRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file_bytes(out_path);
    run.err = read_file_bytes(err_path);
    return run;
}

std::vector<std::string> list_tree(const std::filesystem::path &dir) {
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        entries.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace zelvane::test
