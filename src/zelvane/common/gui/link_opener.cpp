// Opening web and mail links through xdg-open, started without a shell.
#include "zelvane/common/gui/link_opener.h"

#include "zelvane/common/base/log_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zelvane {

namespace {

std::mutex opener_mutex;
std::string opener_program = "xdg-open";

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
}

// The part after "scheme://" up to the path, query or fragment.
std::string_view host_part(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

// Runs in the grandchild after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_opener(const std::vector<char *> &argv, int null_fd, int error_fd) {
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
    }
    // The browser the opener starts must not inherit our sockets and files.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execvp(argv[0], argv.data());
    int error = errno;
    [[maybe_unused]] ssize_t written = write(error_fd, &error, sizeof(error));
    _exit(127);
}

} // namespace

bool is_openable_link(std::string_view address) {
    bool clean = std::none_of(address.begin(), address.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
    if (!clean) {
        return false;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (starts_with_no_case(address, scheme)) {
            return !host_part(address.substr(scheme.size())).empty();
        }
    }
    constexpr std::string_view mailto = "mailto:";
    return starts_with_no_case(address, mailto) && address.size() > mailto.size();
}

std::string set_link_opener_program(std::string program) {
    std::lock_guard lock(opener_mutex);
    std::swap(opener_program, program);
    return program;
}

bool open_link(std::string_view address) {
    if (!is_openable_link(address)) {
        spdlog::warn("Refusing to open link '{}': only http, https and mailto links are opened",
                     escaped_for_log(address));
        return false;
    }
    std::string program;
    {
        std::lock_guard lock(opener_mutex);
        program = opener_program;
    }
    std::string argument(address);
    std::vector<char *> argv{program.data(), argument.data(), nullptr};

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        spdlog::warn("Unable to open link: pipe failed: {}", std::strerror(errno));
        return false;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Fork twice so that the opener is adopted by init and never left as a zombie of ours.
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            exec_opener(argv, null_fd, pipe_fds[1]);
        }
        if (grandchild < 0) {
            int error = errno;
            [[maybe_unused]] ssize_t written = write(pipe_fds[1], &error, sizeof(error));
        }
        _exit(0);
    }
    int fork_error = errno;
    close(pipe_fds[1]);
    if (null_fd >= 0) {
        close(null_fd);
    }
    if (child < 0) {
        close(pipe_fds[0]);
        spdlog::warn("Unable to open link: fork failed: {}", std::strerror(fork_error));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without data once exec succeeded; an errno arrives when it failed.
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(pipe_fds[0], &exec_error, sizeof(exec_error));
    } while (got < 0 && errno == EINTR);
    close(pipe_fds[0]);
    if (got > 0) {
        spdlog::warn("Unable to open link with {}: {}", program, std::strerror(exec_error));
        return false;
    }
    return true;
}

} // namespace zelvane
