// The start-up and teardown both programs' main share around their window.
#include "zelvane/common/gui/gui_program.h"

#include "zelvane/common/base/command_line.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/close_signals.h"

#include <spdlog/spdlog.h>

#include <iostream>

namespace zelvane {

int run_gui_program(int argc, char **argv, const GuiProgram &program) {
    // Before anything that starts threads or libraries: a signal then always reaches the main loop.
    install_close_signal_handlers();
    if (argc > 0) {
        program_name = program_stem(argv[0]);
    }
    program.add_logger_names();
    create_loggers();
    auto logger = get_logger("main");

    if (auto exit_code =
            handle_command_line(argc, argv, program.description, program.help_description, std::cout, std::cerr)) {
        clear_loggers();
        return *exit_code;
    }

    // Problems inside the file are shown by the program; only a missing share directory stops it here.
    try {
        Config::create_instance();
    } catch (const std::exception &e) {
        logger->critical("Unable to load the configuration: {}", e.what());
        clear_loggers();
        return 1;
    }
    apply_log_level(Config::config_struct()->loglevel);

    int exit_code = 0;
    try {
        program.run_window();
    } catch (const std::exception &e) {
        // Without a display (or an OpenGL 3 driver) there is no window; say so instead of aborting.
        logger->critical("{}", e.what());
        std::cerr << program_name << ": cannot open the window (" << e.what() << "); is a display available (DISPLAY)?"
                  << std::endl;
        exit_code = 1;
    }

    logger->debug("Teardown...");
    Config::release_instance();
    logger->debug("Teardown complete");
    clear_loggers();
    return exit_code;
}

} // namespace zelvane
