// The Engine program ("GUI server").
#include "zelvane/common/gui/gui_program.h"
#include "zelvane/common/gui/program_window.h"
#include "zelvane/common/loggers.h"

#include <csignal>

namespace {

void run_window() {
    zelvane::ProgramWindow window("server");
    window.main_loop();
}

} // namespace

int main(int argc, char **argv) {
    // Ctrl+\ in the terminal would end a running job without its last checkpoint; jobs are stopped from the window.
    std::signal(SIGQUIT, SIG_IGN);
    return zelvane::run_gui_program(argc, argv, {zelvane::engine_logger_names, "GUI server", "Print help", run_window});
}
