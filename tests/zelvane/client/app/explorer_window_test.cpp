// The Explorer opens its window in a fresh share directory and ends cleanly when the window is closed.
#include "support/program_window_checks.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(ExplorerWindow, OpensAndClosesCleanlyWithAFreshShareDirectory) {
    test::expect_window_opens_and_closes(ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer", "explorer_imgui_cfg.ini");
}

TEST(ExplorerWindow, WithoutADisplayEndsWithAClearErrorInsteadOfACrash) {
    test::expect_no_display_error(ZELVANE_EXPLORER_PROGRAM, "Zelvane Explorer", "Unable to setup imgui");
}

} // namespace
} // namespace zelvane
