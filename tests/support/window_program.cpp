// Runs a built program that opens a window on the shared Xvfb display, and closes that window as a user would.
#include "support/window_program.h"

#include "support/child_program.h"
#include "support/xvfb_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <thread>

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

// The program destroys its windows while we walk the tree; Xlib's default handler would end the test process on
// the resulting BadWindow, so errors are ignored while we poll.
int ignore_x_error(Display *, XErrorEvent *) {
    return 0;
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

// Runs `program` on the shared display; `on_window` is called every 50 ms while the program runs and its window is
// up. It returns the time until which to wait for the end from now on, or none to keep the current deadline.
WindowProgramRun run_on_display(
    const std::filesystem::path &program, const std::string &window_title,
    const std::map<std::string, std::optional<std::string>> &environment, std::chrono::seconds limit,
    const std::function<std::optional<std::chrono::steady_clock::time_point>(ChildProgram &, Display *, Window)>
        &on_window) {
    std::map<std::string, std::optional<std::string>> changes{{"DISPLAY", shared_xvfb().name()}};
    for (const auto &[name, value] : environment) {
        changes[name] = value;
    }
    ChildProgram child(program, {}, changes);

    WindowProgramRun run;
    Display *display = XOpenDisplay(shared_xvfb().name().c_str());
    auto *previous_handler = XSetErrorHandler(ignore_x_error);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child.ended() && std::chrono::steady_clock::now() < deadline) {
        if (display != nullptr) {
            Window window = find_window(display, DefaultRootWindow(display), window_title);
            if (window != 0) {
                run.window_seen = true;
                if (auto next = on_window(child, display, window)) {
                    deadline = *next;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    child.kill();
    if (display != nullptr) {
        XCloseDisplay(display);
    }
    XSetErrorHandler(previous_handler);
    static_cast<ProgramRun &>(run) = child.result();
    return run;
}

} // namespace

WindowProgramRun run_program_closing_window(const std::filesystem::path &program, const std::string &window_title,
                                            const std::map<std::string, std::optional<std::string>> &environment,
                                            std::chrono::seconds limit) {
    return run_on_display(program, window_title, environment, limit,
                          [](ChildProgram &, Display *display, Window window) {
                              ask_to_close(display, window);
                              return std::optional<std::chrono::steady_clock::time_point>();
                          });
}

WindowProgramRun run_program_signalled(const std::filesystem::path &program, const std::string &window_title,
                                       const std::map<std::string, std::optional<std::string>> &environment,
                                       int signal_number, std::chrono::seconds limit, const std::string &ready_text) {
    bool sent = false;
    // The window and the ready text show up well within this; the limit for the end counts from the signal.
    constexpr std::chrono::seconds WINDOW_LIMIT(30);
    return run_on_display(
        program, window_title, environment, WINDOW_LIMIT, [&](ChildProgram &child, Display *, Window) {
            std::optional<std::chrono::steady_clock::time_point> deadline;
            if (!sent && (ready_text.empty() || child.output_so_far().find(ready_text) != std::string::npos)) {
                sent = true;
                child.send_signal(signal_number);
                deadline = std::chrono::steady_clock::now() + limit;
            }
            return deadline;
        });
}

} // namespace zelvane::test
