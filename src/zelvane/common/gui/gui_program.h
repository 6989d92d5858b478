// The start-up and teardown both programs' main share around their window.
// Threads: `run_gui_program` is main itself: called once, on the main thread, which then runs the window as GUI thread.
#pragma once

#include <functional>
#include <string>

namespace zelvane {

// What sets one program's start-up apart from the other's.
struct GuiProgram {
    void (*add_logger_names)();   // the program's named loggers
    std::string description;      // help text heading: "GUI client", "GUI server"
    std::string help_description; // text of the help option
    // Opens the program's window and runs it until it closes; throws when no window can be opened.
    std::function<void()> run_window;
};

// The whole of main: makes SIGINT and SIGTERM close the window, names the program after argv[0], creates its loggers,
// handles the command line, loads the configuration and applies its log level, runs the window and tears down. Returns
// the exit code: 1 when the configuration cannot be loaded or the window cannot be opened (said on standard error),
// otherwise that of the command line or 0.
int run_gui_program(int argc, char **argv, const GuiProgram &program);

} // namespace zelvane
