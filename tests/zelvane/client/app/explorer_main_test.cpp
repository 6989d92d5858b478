/*
 * Runs the Explorer program with each help option and with an unknown option, checking exit codes
 * and printed texts: 0 for help and 1 for the unknown option.
 */
#include "support/program_help.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(ExplorerMain, HelpPrintsAndCreatesNothing) {
    for (const char *option : {"-h", "--help"}) {
        test::expect_program_run(ZELVANE_EXPLORER_PROGRAM, option, 0,
                                 {"GUI client", "Zelvane [OPTION...]", "-h, --help", "Print usage"}, {});
    }
}

TEST(ExplorerMain, UnknownOptionFailsAndCreatesNothing) {
    test::expect_program_run(ZELVANE_EXPLORER_PROGRAM, "--bogus", 1, {}, {"bogus", "-h, --help"});
}

} // namespace
} // namespace zelvane
