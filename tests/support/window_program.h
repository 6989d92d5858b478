// Runs a built program that opens a window on the shared Xvfb display, and closes that window as a user would.
#pragma once

#include "support/run_program.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

struct WindowProgramRun : ProgramRun {
    bool window_seen = false; // a top-level window with the title appeared
};

// Starts `program` with DISPLAY set to the shared Xvfb display (unless `environment` sets or removes it), waits for
// a top-level window titled `window_title`, asks the window to close (WM_DELETE_WINDOW, as a window manager's close
// button does) and waits for the program to end. A program that has not ended after `limit` is killed.
WindowProgramRun run_program_closing_window(const std::filesystem::path &program, const std::string &window_title,
                                            const std::map<std::string, std::optional<std::string>> &environment,
                                            std::chrono::seconds limit = std::chrono::seconds(30));

// Starts `program` as run_program_closing_window does; once its window is up and its standard output holds
// `ready_text` (when not empty), sends it `signal_number` once (as Ctrl+C in its terminal or `kill` would) and waits
// for the program to end. A program still running `limit` after the signal is killed.
WindowProgramRun run_program_signalled(const std::filesystem::path &program, const std::string &window_title,
                                       const std::map<std::string, std::optional<std::string>> &environment,
                                       int signal_number, std::chrono::seconds limit,
                                       const std::string &ready_text = "");

} // namespace zelvane::test
