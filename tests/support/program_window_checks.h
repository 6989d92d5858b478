// Checks shared by the tests that open a built program's window and close it again.
// Kept in the header: the GUI support library's source list is fixed, and only GUI test programs include this.
#pragma once

#include "support/child_program.h"
#include "support/temp_dir.h"
#include "support/window_program.h"
#include "support/xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Runs `program` started with SIGINT ignored, as a background job of a shell script is, with a fresh share
// directory. Once its output holds `ready_text` (the libraries that might take signals over are up), SIGINT must
// still be ignored, and SIGTERM must still end it as a window close does.
inline void expect_ignored_sigint_stays_ignored(const std::filesystem::path &program, const std::string &ready_text) {
    SCOPED_TRACE(program.filename().string());
    TempDir home;
    const auto share = home / "share";
    ChildProgram child(program, {},
                       {{"DISPLAY", shared_xvfb().name()},
                        {"ZELVANE_SHARE", share.string()},
                        {"HOME", home.path().string()},
                        {"APPDATA", std::nullopt},
                        {"SDL_AUDIODRIVER", "dummy"}},
                       {}, {SIGINT});
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.output_so_far().find(ready_text) == std::string::npos) {
        ASSERT_FALSE(child.ended()) << child.result().out << child.result().err;
        ASSERT_LT(std::chrono::steady_clock::now(), ready_by) << child.output_so_far();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The kernel's view: the "SigIgn" line of the process status is the mask of ignored signals in hexadecimal.
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    unsigned long long ignored = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            ignored = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    EXPECT_NE(ignored & (1ULL << (SIGINT - 1)), 0u) << "SIGINT is no longer ignored";
    // SIGINT changes nothing; SIGTERM is the first close request and ends the program normally.
    child.send_signal(SIGINT);
    child.send_signal(SIGTERM);
    const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!child.ended() && std::chrono::steady_clock::now() < end_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(child.ended()) << "still running 10 s after SIGTERM";
    const ProgramRun run = child.result();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(share / "zelvane_config.yml"));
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
