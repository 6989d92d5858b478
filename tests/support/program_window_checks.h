// Checks shared by the tests that open a built program's window and close it again.
// Kept in the header: the GUI support library's source list is fixed, and only GUI test programs include this.
#pragma once

#include "support/temp_dir.h"
#include "support/window_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace zelvane::test {

// What a program that ended as on a window close leaves: exit code 0, the configuration, its ImGui settings file
// `imgui_ini` (written by the teardown) and the fonts in the share directory.
inline void expect_orderly_end(const WindowProgramRun &run, const std::filesystem::path &share,
                               const std::string &imgui_ini) {
    EXPECT_TRUE(run.window_seen);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string files[] = {"zelvane_config.yml", imgui_ini,          "Cousine-Regular.ttf",
                                 "Cousine-Bold.ttf",   "fa-solid-900.ttf", "fa-regular-400.ttf",
                                 "fa-brands-400.ttf"};
    for (const std::string &name : files) {
        EXPECT_TRUE(std::filesystem::is_regular_file(share / name)) << name;
    }
}

// Runs `program` with a share directory that does not exist yet, closes its window titled `window_title`, and checks
// that it ended as on a window close.
inline void expect_window_opens_and_closes(const std::filesystem::path &program, const std::string &window_title,
                                           const std::string &imgui_ini) {
    SCOPED_TRACE(program.filename().string());
    TempDir home;
    const auto share = home / "share";
    WindowProgramRun run = run_program_closing_window(
        program, window_title,
        {{"ZELVANE_SHARE", share.string()}, {"HOME", home.path().string()}, {"APPDATA", std::nullopt}});
    expect_orderly_end(run, share, imgui_ini);
}

// Runs `program` with a fresh share directory, once per signal: Ctrl+C in its terminal (SIGINT) and `kill`
// (SIGTERM), sent once its window is up and its output holds `ready_text`, must end it within 5 s as a window close
// does.
inline void expect_signals_end_it_as_a_window_close(const std::filesystem::path &program,
                                                    const std::string &window_title, const std::string &imgui_ini,
                                                    const std::string &ready_text = "") {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(program.filename().string() + " signal " + std::to_string(signal_number));
        TempDir home;
        const auto share = home / "share";
        // A working audio output, as on a desktop: the audio library then starts its event handling too (without a
        // device it gives up and leaves the signals alone).
        WindowProgramRun run = run_program_signalled(program, window_title,
                                                     {{"ZELVANE_SHARE", share.string()},
                                                      {"HOME", home.path().string()},
                                                      {"APPDATA", std::nullopt},
                                                      {"SDL_AUDIODRIVER", "dummy"}},
                                                     signal_number, std::chrono::seconds(5), ready_text);
        expect_orderly_end(run, share, imgui_ini);
    }
}

// Runs `program` without any display and checks that it ended with 1, naming `setup_error` on standard error and
// the failed GLFW start on standard output, instead of crashing.
inline void expect_no_display_error(const std::filesystem::path &program, const std::string &window_title,
                                    const std::string &setup_error) {
    SCOPED_TRACE(program.filename().string());
    TempDir home;
    WindowProgramRun run = run_program_closing_window(program, window_title,
                                                      {{"ZELVANE_SHARE", (home / "share").string()},
                                                       {"HOME", home.path().string()},
                                                       {"DISPLAY", std::nullopt},
                                                       {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_FALSE(run.window_seen);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot open the window (" + setup_error + "); is a display available"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Failed to initialize glfw"), std::string::npos) << run.out;
}

} // namespace zelvane::test
