// The Explorer opens its window in a fresh share directory and ends cleanly when the window is closed or the program is
// interrupted or killed; a program started with Ctrl+C ignored keeps ignoring it.
#include "support/program_window_checks.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(ExplorerWindow, OpensAndClosesCleanlyWithAFreshShareDirectory) {
    test::expect_window_opens_and_closes(ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer", "explorer_imgui_cfg.ini");
}

TEST(ExplorerWindow, CtrlCAndKillEndItAsAWindowCloseDoes) {
    // Signalled once the start-up threads are through, well after the audio devices were opened.
    test::expect_signals_end_it_as_a_window_close(ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer",
                                                  "explorer_imgui_cfg.ini", "Initializing backends complete");
}

TEST(ExplorerWindow, StartedWithCtrlCIgnoredItKeepsIgnoringIt) {
    test::expect_ignored_sigint_stays_ignored(ZELVANE_EXPLORER_PROGRAM, "Initializing backends complete");
}

TEST(ExplorerWindow, WithoutADisplayEndsWithAClearErrorInsteadOfACrash) {
    test::expect_no_display_error(ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer", "Unable to setup imgui");
}

} // namespace
} // namespace zelvane
