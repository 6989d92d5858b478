// Runs a program without any folder for its own files and checks that it refuses cleanly.
#include "support/no_share_run.h"

#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvane::test {

// The trace names the program in every failure. The working folder lies inside root, so anything
// the program writes next to it shows up in list_tree.
void expect_no_share_directory_refusal(const std::filesystem::path &program) {
    SCOPED_TRACE(program.filename().string());
    TempDir root;
    std::filesystem::create_directory(root / "work");
    // With all four variables unset, the program has nothing from which to derive a share folder.
    const ProgramRun run = run_program(program, {},
                                       {{"HOME", std::nullopt},
                                        {"ZELVANE_SHARE", std::nullopt},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"APPDATA", std::nullopt}},
                                       root / "work");
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("No share directory"), std::string::npos) << run.out;
    // root must list only the work folder, which shows that the program created nothing else.
    EXPECT_EQ(list_tree(root.path()), (std::vector<std::string>{"work"}));
}

} // namespace zelvane::test
