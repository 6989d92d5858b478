// Runs a built program that opens a window on the shared Xvfb display, and closes that window as a user would.
#include "support/window_program.h"

#include "support/temp_dir.h"
#include "support/xvfb_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace zelvane::test {

namespace {

// The window below `parent` (depth first) whose name is `title`; 0 when there is none.
Window find_window(Display *display, Window parent, const std::string &title) {
    char *name = nullptr;
    if (XFetchName(display, parent, &name) != 0 && name != nullptr) {
        bool match = title == name;
        XFree(name);
        if (match) {
            return parent;
        }
    }
    Window root = 0;
    Window up = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        found = find_window(display, children[i], title);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

void ask_to_close(Display *display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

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

WindowProgramRun run_program_closing_window(const std::filesystem::path &program, const std::string &window_title,
                                            const std::map<std::string, std::optional<std::string>> &environment,
                                            std::chrono::seconds limit) {
    std::map<std::string, std::optional<std::string>> changes{{"DISPLAY", shared_xvfb().name()}};
    for (const auto &[name, value] : environment) {
        changes[name] = value;
    }
    std::vector<std::string> env_texts = environment_texts(changes);
    std::vector<char *> envp;
    for (auto &text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string program_text = program.string();
    std::vector<char *> argv{program_text.data(), nullptr};

    TempDir capture;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(126);
        }
        execve(program_text.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    WindowProgramRun run;
    Display *display = XOpenDisplay(shared_xvfb().name().c_str());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
            break;
        }
        if (display != nullptr) {
            Window window = find_window(display, DefaultRootWindow(display), window_title);
            if (window != 0) {
                run.window_seen = true;
                ask_to_close(display, window);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (display != nullptr) {
        XCloseDisplay(display);
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file_bytes(out_path);
    run.err = read_file_bytes(err_path);
    return run;
}

} // namespace zelvane::test
