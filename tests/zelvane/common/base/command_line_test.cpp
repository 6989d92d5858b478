/*
 * Checks program_stem, which turns a program path into a name, and handle_command_line, which
 * parses the arguments and returns an exit code only when the program should stop. With no
 * arguments it returns no code and writes nothing. Help goes to out with code 0. An unknown option
 * or a stray argument writes a message and the help to err, with code 1.
 */
#include "zelvane/common/base/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace zelvane {
namespace {

TEST(CommandLine, ProgramStem) {
    // Only the last extension is dropped: "engine.v2.bin" keeps "engine.v2". A leading dot, as in
    // ".hidden", is no extension. A path with no name, such as "/usr/bin/" or "", gives "zelvane".
    const struct {
        const char *path;
        const char *stem;
    } cases[] = {
        {"/usr/local/bin/zelvane_engine", "zelvane_engine"},
        {"./zelvane_explorer", "zelvane_explorer"},
        {"zelvane_explorer.exe", "zelvane_explorer"},
        {"/opt/z/engine.v2.bin", "engine.v2"},
        {"/home/u/.hidden", ".hidden"},
        {"..", ".."},
        {"/usr/bin/", "zelvane"},
        {"", "zelvane"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(program_stem(c.path), c.stem) << c.path;
    }
}

TEST(CommandLine, Options) {
    const struct {
        std::vector<const char *> arguments;
        std::optional<int> exit_code;
        bool help_on_out;
        const char *on_err; // nullptr: nothing written to err
    } cases[] = {
        {{}, std::nullopt, false, nullptr},
        {{"-h"}, 0, true, nullptr},
        {{"--help"}, 0, true, nullptr},
        {{"--bogus"}, 1, false, "bogus"},
        {{"-x"}, 1, false, "x"},
        {{"stray"}, 1, false, "Unexpected argument: stray"},
    };
    for (const auto &c : cases) {
        // argv[0] is the program path, so the listed arguments start at argv[1].
        std::vector<const char *> argv{"/bin/zelvane_engine"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::ostringstream out;
        std::ostringstream err;
        const auto exit_code =
            handle_command_line(static_cast<int>(argv.size()), argv.data(), "GUI server", "Print help", out, err);
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        EXPECT_EQ(exit_code, c.exit_code);
        if (c.help_on_out) {
            EXPECT_NE(out.str().find("GUI server"), std::string::npos) << out.str();
            // The usage line reads "Zelvane [OPTION...]" although argv[0] names zelvane_engine.
            EXPECT_NE(out.str().find("Zelvane [OPTION...]"), std::string::npos) << out.str();
            EXPECT_NE(out.str().find("-h, --help"), std::string::npos) << out.str();
            EXPECT_NE(out.str().find("Print help"), std::string::npos) << out.str();
        } else {
            EXPECT_EQ(out.str(), "");
        }
        if (c.on_err == nullptr) {
            EXPECT_EQ(err.str(), "");
        } else {
            // The error text holds the bad option's name or the stray argument, and is followed by
            // the help.
            EXPECT_NE(err.str().find(c.on_err), std::string::npos) << err.str();
            EXPECT_NE(err.str().find("-h, --help"), std::string::npos) << err.str();
        }
    }
}

} // namespace
} // namespace zelvane
