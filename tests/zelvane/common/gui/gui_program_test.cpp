// A program's main from its command line to teardown: which steps run and the exit code each outcome gives.
#include "zelvane/common/gui/gui_program.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/config/config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char *name;
    const char *option;       // nullptr: none
    bool share_directory;     // false: no variable names a folder for the program's files
    const char *window_error; // nullptr: the window runs and closes
    int exit_code;
    bool window_ran;
    const char *out_text; // expected in standard output ("" for any)
    const char *err_text; // expected in standard error ("" for any)
};

TEST(GuiProgram, StepsAndExitCodes) {
    const Case cases[] = {
        {"help", "--help", true, nullptr, 0, false, "Print test help", ""},
        {"bad option", "--bogus", true, nullptr, 1, false, "", "bogus"},
        {"no share directory", nullptr, false, nullptr, 1, false, "No share directory", ""},
        {"window closes", nullptr, true, nullptr, 0, true, "", ""},
        {"no window", nullptr, true, "no display here", 1, true, "",
         "gui_program_test: cannot open the window (no display here); is a display available (DISPLAY)?"},
    };
    const std::string saved_name = program_name;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const fs::path share = root / "share";
        test::ScopedEnv env;
        env.set("ZELVANE_SHARE", c.share_directory ? std::optional<std::string>(share.string()) : std::nullopt);
        if (!c.share_directory) {
            for (const char *name : {"HOME", "XDG_DATA_HOME", "APPDATA"}) {
                env.set(name, std::nullopt);
            }
        }
        std::vector<std::string> args{"/opt/tools/gui_program_test.bin"};
        if (c.option) {
            args.emplace_back(c.option);
        }
        std::vector<char *> argv;
        for (auto &arg : args) {
            argv.push_back(arg.data());
        }

        int window_runs = 0;
        bool config_loaded = false;
        const GuiProgram program{engine_logger_names, "GUI test", "Print test help", [&] {
                                     ++window_runs;
                                     config_loaded = Config::config_struct() != nullptr;
                                     if (c.window_error) {
                                         throw std::runtime_error(c.window_error);
                                     }
                                 }};
        clear_loggers();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int exit_code = run_gui_program(static_cast<int>(argv.size()), argv.data(), program);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(exit_code, c.exit_code) << out << err;
        EXPECT_EQ(window_runs, c.window_ran ? 1 : 0);
        EXPECT_EQ(config_loaded, c.window_ran);
        EXPECT_EQ(program_name, "gui_program_test");
        EXPECT_NE(out.find(c.out_text), std::string::npos) << out;
        EXPECT_NE(err.find(c.err_text), std::string::npos) << err;
        // The configuration is written only by a run that got past the command line, and is released at the end.
        EXPECT_EQ(fs::exists(share / "zelvane_config.yml"), c.window_ran);
        EXPECT_THROW(Config::config_struct(), std::exception);
    }
    program_name = saved_name;
}

} // namespace
} // namespace zelvane
