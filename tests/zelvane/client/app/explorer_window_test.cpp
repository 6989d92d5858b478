// The Explorer opens its window in a fresh share directory and ends cleanly when the window is closed.
#include "support/temp_dir.h"
#include "support/window_program.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(ExplorerWindow, OpensAndClosesCleanlyWithAFreshShareDirectory) {
    test::TempDir home;
    const auto share = home / "share";
    test::WindowProgramRun run = test::run_program_closing_window(
        ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer",
        {{"ZELVANE_SHARE", share.string()}, {"HOME", home.path().string()}, {"APPDATA", std::nullopt}});
    EXPECT_TRUE(run.window_seen);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char *name : {"zelvane_config.yml", "explorer_imgui_cfg.ini", "Cousine-Regular.ttf", "Cousine-Bold.ttf",
                             "fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(share / name)) << name;
    }
}

TEST(ExplorerWindow, WithoutADisplayEndsWithAClearErrorInsteadOfACrash) {
    test::TempDir home;
    test::WindowProgramRun run = test::run_program_closing_window(ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer",
                                                                  {{"ZELVANE_SHARE", (home / "share").string()},
                                                                   {"HOME", home.path().string()},
                                                                   {"DISPLAY", std::nullopt},
                                                                   {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_FALSE(run.window_seen);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot open the window (Unable to setup imgui); is a display available"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Failed to initialize glfw"), std::string::npos) << run.out;
}

} // namespace
} // namespace zelvane
