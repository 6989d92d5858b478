// The program's start-up refuses to run without any folder for its own files, and says why.
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(EngineMainConfig, NoShareDirectoryIsAClearErrorAndCreatesNothing) {
    test::TempDir root;
    std::filesystem::create_directory(root / "work");
    const test::ProgramRun run = test::run_program(ZELVANE_ENGINE_PROGRAM, {},
                                                   {{"HOME", std::nullopt},
                                                    {"ZELVANE_SHARE", std::nullopt},
                                                    {"XDG_DATA_HOME", std::nullopt},
                                                    {"APPDATA", std::nullopt}},
                                                   root / "work");
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("No share directory"), std::string::npos) << run.out;
    EXPECT_EQ(test::list_tree(root.path()), (std::vector<std::string>{"work"}));
}

} // namespace
} // namespace zelvane
