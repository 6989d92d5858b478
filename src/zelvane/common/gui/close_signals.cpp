// Ctrl+C in the terminal and `kill` end a program as its window's close button does.
#include "zelvane/common/gui/close_signals.h"

#include <atomic>
#include <csignal>

namespace zelvane {
namespace {

// Lock-free, so that the handler may store to it.
std::atomic<bool> close_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_close_signal(int signal_number) {
    if (!close_requested.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    // A second SIGINT or SIGTERM, of either kind: the close the first one asked for hangs, and the user insists. The
    // signal's default effect ends the process as soon as this handler returns (the signal is blocked until then),
    // so that the parent sees it ended by that signal.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void catch_once(int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep the worker threads' reads and waits undisturbed.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

} // namespace

void install_close_signal_handlers() {
    catch_once(SIGINT);
    catch_once(SIGTERM);
}

bool close_signal_received() {
    return close_requested.load(std::memory_order_relaxed);
}

} // namespace zelvane
