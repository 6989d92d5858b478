// The Explorer program ("GUI client").
#include "zelvane/common/gui/gui_program.h"
#include "zelvane/common/gui/program_window.h"
#include "zelvane/common/loggers.h"

#include <spdlog/spdlog.h>

namespace {

void run_window() {
    auto logger = zelvane::get_logger("main");
    logger->trace("Creating client...");
    zelvane::ProgramWindow window("client");
    logger->trace("Starting main loop...");
    window.main_loop();
}

} // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::debug);
    return zelvane::run_gui_program(argc, argv,
                                    {zelvane::add_explorer_logger_names, "GUI client", "Print usage", run_window});
}
