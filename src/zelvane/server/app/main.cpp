// The Engine program ("GUI server").
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/gui/gui_program.h"
#include "zelvane/server/app/server.h"

#include <csignal>
#include <memory>

namespace {

void run_window() {
    auto server = std::make_shared<zelvane::Server>();
    server->custom_main_loop();
    // The window goes first, then the catalogue controller stops its job.
    server.reset();
}

} // namespace

int main(int argc, char **argv) {
    // Ctrl+\ in the terminal would end a running job without its last checkpoint; jobs are stopped from the window.
    std::signal(SIGQUIT, SIG_IGN);
    return zelvane::run_gui_program(argc, argv, {zelvane::engine_logger_names, "GUI server", "Print help", run_window});
}
