// Ctrl+C and `kill` as the programs take them, in a child process whose close hangs: the first signal asks for the
// close, a second one of either kind ends the process, and a signal the process was started with ignored stays
// ignored.
#include "zelvane/common/gui/close_signals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// A child that installs the handlers as a program does, reports on a pipe, and hangs in its close. Only
// async-signal-safe calls run in it: the test process may have other threads.
class HangingChild {
public:
    // `ignore_sigint`: started as a background job of a shell is, with SIGINT ignored.
    explicit HangingChild(bool ignore_sigint) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(fds[0]);
            run(fds[1], ignore_sigint);
        }
        ::close(fds[1]);
        reports = fds[0];
    }
    ~HangingChild() {
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(reports);
    }

    // The next byte the child reports, or 0 when none came within 10 s.
    char next_report() {
        pollfd ready{reports, POLLIN, 0};
        char byte = 0;
        if (::poll(&ready, 1, 10000) == 1 && ::read(reports, &byte, 1) == 1)
            return byte;
        return 0;
    }
    void signal(int signal_number) { ::kill(pid, signal_number); }
    // Whether the child ended within 10 s; its wait status is then in `status`.
    bool ends() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    int status = 0;

private:
    [[noreturn]] static void run(int out, bool ignore_sigint) {
        // As from a terminal (or a background job), whatever the test runner inherited.
        ::signal(SIGINT, ignore_sigint ? SIG_IGN : SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        install_close_signal_handlers();
        struct sigaction sigint {};
        ::sigaction(SIGINT, nullptr, &sigint);
        // 'i': SIGINT is still ignored; 'h': it reaches a handler (or its default).
        const char disposition = sigint.sa_handler == SIG_IGN ? 'i' : 'h';
        (void)!::write(out, &disposition, 1);
        const timespec pause_time{0, 1000000};
        while (!close_signal_received())
            ::nanosleep(&pause_time, nullptr);
        (void)!::write(out, "c", 1);
        if (ignore_sigint)
            ::_exit(0); // this child's close ends at once
        // A close that hangs (a teardown waiting for ever).
        for (;;)
            ::pause();
    }

    pid_t pid = -1;
    int reports = -1;
    bool ended = false;
};

struct SignalPair {
    int first;
    int second;
};

const SignalPair PAIRS[] = {{SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};

TEST(CloseSignals, ASecondSignalOfEitherKindEndsAProcessWhoseCloseHangs) {
    for (const SignalPair &pair : PAIRS) {
        SCOPED_TRACE("signals " + std::to_string(pair.first) + " then " + std::to_string(pair.second));
        HangingChild child(false);
        ASSERT_EQ(child.next_report(), 'h');
        child.signal(pair.first);
        // The first one only asks for the close, which then hangs.
        ASSERT_EQ(child.next_report(), 'c');
        child.signal(pair.second);
        ASSERT_TRUE(child.ends()) << "the second signal did not end the hanging close";
        ASSERT_TRUE(WIFSIGNALED(child.status));
        EXPECT_EQ(WTERMSIG(child.status), pair.second);
    }
}

TEST(CloseSignals, SigintIgnoredAtStartStaysIgnoredAndSigtermStillCloses) {
    HangingChild child(true);
    ASSERT_EQ(child.next_report(), 'i');
    // SIGINT (the lower number, delivered first) does nothing; SIGTERM is then the first close request, so the
    // child's close runs and ends it with 0. Had SIGINT been caught, SIGTERM would be a second signal and kill it.
    child.signal(SIGINT);
    child.signal(SIGTERM);
    ASSERT_EQ(child.next_report(), 'c');
    ASSERT_TRUE(child.ends());
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

} // namespace
} // namespace zelvane
