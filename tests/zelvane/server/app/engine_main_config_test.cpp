// The program's start-up refuses to run without any folder for its own files, and says why.
#include "support/no_share_run.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(EngineMainConfig, NoShareDirectoryIsAClearErrorAndCreatesNothing) {
    test::expect_no_share_directory_refusal(ZELVANE_ENGINE_PROGRAM);
}

} // namespace
} // namespace zelvane
