// Checks shared by the tests that open a built program's window and close it again.
// Kept in the header: the GUI support library's source list is fixed, and only GUI test programs include this.
#pragma once

#include "support/temp_dir.h"
#include "support/window_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zelvane::test {

// Runs `program` with a share directory that does not exist yet, closes its window titled `window_title`, and checks
// that it ended with 0 after writing the configuration, its ImGui settings file `imgui_ini` and the fonts there.
inline void expect_window_opens_and_closes(const std::filesystem::path &program, const std::string &window_title,
                                           const std::string &imgui_ini) {
    SCOPED_TRACE(program.filename().string());
    TempDir home;
    const auto share = home / "share";
    WindowProgramRun run = run_program_closing_window(
        program, window_title,
        {{"ZELVANE_SHARE", share.string()}, {"HOME", home.path().string()}, {"APPDATA", std::nullopt}});
    EXPECT_TRUE(run.window_seen);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string files[] = {"zelvane_config.yml", imgui_ini,          "Cousine-Regular.ttf",
                                 "Cousine-Bold.ttf",   "fa-solid-900.ttf", "fa-regular-400.ttf",
                                 "fa-brands-400.ttf"};
    for (const std::string &name : files) {
        EXPECT_TRUE(std::filesystem::is_regular_file(share / name)) << name;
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
