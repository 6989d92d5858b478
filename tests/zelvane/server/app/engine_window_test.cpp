// The Engine opens its window in a fresh share directory and ends cleanly when the window is closed or the program is
// interrupted or killed.
#include "support/program_window_checks.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(EngineWindow, OpensAndClosesCleanlyWithAFreshShareDirectory) {
    test::expect_window_opens_and_closes(ZELVANE_ENGINE_PROGRAM, "Zelvane Engine", "engine_imgui_cfg.ini");
}

TEST(EngineWindow, CtrlCAndKillEndItAsAWindowCloseDoes) {
    test::expect_signals_end_it_as_a_window_close(ZELVANE_ENGINE_PROGRAM, "Zelvane Engine", "engine_imgui_cfg.ini");
}

TEST(EngineWindow, WithoutADisplayEndsWithAClearErrorInsteadOfACrash) {
    test::expect_no_display_error(ZELVANE_ENGINE_PROGRAM, "Zelvane Engine", "imgui_utils::setup() failed");
}

} // namespace
} // namespace zelvane
