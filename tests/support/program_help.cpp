// Runs a program in empty folders and checks it left them empty.
#include "support/program_help.h"

#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvane::test {

void expect_program_run(const std::filesystem::path &program, const std::string &option, int exit_code,
                        const std::vector<std::string> &expected_out, const std::vector<std::string> &expected_err) {
    // Every failure below is tagged with the program's file name and the option.
    SCOPED_TRACE(program.filename().string() + " " + option);
    TempDir root;
    for (const char *folder : {"home", "share", "data", "work"}) {
        std::filesystem::create_directory(root / folder);
    }
    // Each home-like variable points at its own empty folder and APPDATA is removed, so anything
    // the program writes lands under `root`, where the last check sees it.
    const ProgramRun run = run_program(program, {option},
                                       {{"HOME", (root / "home").string()},
                                        {"ZELVANE_SHARE", (root / "share").string()},
                                        {"XDG_DATA_HOME", (root / "data").string()},
                                        {"APPDATA", std::nullopt}},
                                       root / "work");
    // Both streams are printed with a wrong exit code, to show why the program ended.
    EXPECT_EQ(run.exit_code, exit_code) << run.out << run.err;
    for (const auto &text : expected_out) {
        EXPECT_NE(run.out.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.out;
    }
    for (const auto &text : expected_err) {
        EXPECT_NE(run.err.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.err;
    }
    // list_tree is recursive, so any file or folder the program made inside the four folders would
    // be listed too and fail this comparison.
    EXPECT_EQ(list_tree(root.path()), (std::vector<std::string>{"data", "home", "share", "work"}));
}

} // namespace zelvane::test
