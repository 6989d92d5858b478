/*
 * Runs the Engine program with -h, --help and an unknown option, expecting exit code 0 with the
 * help texts, or 1 with the option and the help switch named.
 */
#include "support/program_help.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(EngineMain, HelpPrintsAndCreatesNothing) {
    for (const char *option : {"-h", "--help"}) {
        test::expect_program_run(ZELVANE_ENGINE_PROGRAM, option, 0,
                                 {"GUI server", "Zelvane [OPTION...]", "-h, --help", "Print help"}, {});
    }
}

TEST(EngineMain, UnknownOptionFailsAndCreatesNothing) {
    test::expect_program_run(ZELVANE_ENGINE_PROGRAM, "--bogus", 1, {}, {"bogus", "-h, --help"});
}

} // namespace
} // namespace zelvane
