// The Explorer program ("GUI client").
#include "zelvane/client/app/client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/gui/gui_program.h"

#include <spdlog/spdlog.h>

#include <memory>

namespace {

void run_window() {
    auto logger = zelvane::get_logger("main");
    logger->trace("Creating client...");
    auto client = std::make_shared<zelvane::Client>();
    logger->trace("Starting main loop...");
    client->main_loop();
    logger->debug("Teardown...");
    client.reset();
    // The views and backends are gone; the public backend, which they may have used, goes last.
    zelvane::release_public_backend();
}

} // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::debug);
    return zelvane::run_gui_program(argc, argv,
                                    {zelvane::add_explorer_logger_names, "GUI client", "Print usage", run_window});
}
