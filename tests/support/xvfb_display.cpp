// A private virtual X server for tests that open windows.
#include "support/xvfb_display.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvane::test {

XvfbDisplay::XvfbDisplay() {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("XvfbDisplay: pipe failed");
    }
    // Xvfb picks a free display number itself and writes it to this descriptor once it accepts clients.
    std::string fd_text = std::to_string(fds[1]);
    // The child inherits both pipe ends; -displayfd tells Xvfb the number of the write end.
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // A test program that dies must not leave its server behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", static_cast<char *>(nullptr));
        // Reached only when exec fails; the child's write end then closes, the parent reads end of
        // file and reports that Xvfb did not start.
        _exit(127);
    }
    // The parent drops its write end right after fork, on both paths: kept open here, it would
    // stop a dead Xvfb from showing as end of file, leaving only the 20-second timeout.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error("XvfbDisplay: fork failed");
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a newline, appending partial reads: "1" then "2\n" gives display :12; a poll
    // timeout, poll error or end of file leaves the loop without one.
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[16];
        ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("XvfbDisplay: Xvfb did not start");
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    const char *previous = std::getenv("DISPLAY");
    had_display_ = previous != nullptr;
    previous_display_ = previous != nullptr ? previous : "";
    setenv("DISPLAY", name_.c_str(), 1);
}

// Restores DISPLAY before stopping the server, then sends SIGTERM and waits, retrying waitpid when
// a signal interrupts it, so the server is reaped.
XvfbDisplay::~XvfbDisplay() {
    if (had_display_) {
        setenv("DISPLAY", previous_display_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// A function-local static is built on the first call and destroyed at program exit; if its
// constructor throws, the next call tries again.
XvfbDisplay &shared_xvfb() {
    static XvfbDisplay display;
    return display;
}

} // namespace zelvane::test
