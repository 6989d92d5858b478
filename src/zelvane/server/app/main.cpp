// The Engine program ("GUI server").
#include "zelvane/common/command_line.h"
#include "zelvane/common/config.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/program_globals.h"

#include <spdlog/spdlog.h>

#include <csignal>
#include <iostream>

int main(int argc, char **argv) {
    // Ctrl+\ in the terminal would end a running job without its last checkpoint; jobs are stopped from the window.
    std::signal(SIGQUIT, SIG_IGN);
    if (argc > 0) {
        zelvane::program_name = zelvane::program_stem(argv[0]);
    }
    zelvane::add_engine_logger_names();
    zelvane::create_loggers();
    auto logger = zelvane::get_logger("main");

    if (auto exit_code = zelvane::handle_command_line(argc, argv, "GUI server", "Print help", std::cout, std::cerr)) {
        zelvane::clear_loggers();
        return *exit_code;
    }

    // Problems inside the file are shown by the program; only a missing share directory stops it here.
    try {
        zelvane::Config::create_instance();
    } catch (const std::exception &e) {
        logger->critical("Unable to load the configuration: {}", e.what());
        zelvane::clear_loggers();
        return 1;
    }
    zelvane::apply_log_level(zelvane::Config::config_struct()->loglevel);

    logger->debug("Teardown...");
    zelvane::Config::release_instance();
    logger->debug("Teardown complete");
    zelvane::clear_loggers();
    return 0;
}
