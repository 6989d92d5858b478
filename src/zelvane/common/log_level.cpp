// The configured loglevel applied to the console sink of every named logger.
#include "zelvane/common/log_level.h"

#include "zelvane/common/loggers.h"

#include <spdlog/common.h>

namespace zelvane {

std::optional<int> console_level_for(int loglevel) {
    switch (loglevel) {
    case 0:
        return spdlog::level::err;
    case 1:
        return spdlog::level::warn;
    case 2:
        return spdlog::level::info;
    case 3:
        return spdlog::level::debug;
    case 4:
        return spdlog::level::trace;
    case 5:
        return spdlog::level::critical;
    default:
        return std::nullopt;
    }
}

void apply_configured_loglevel(int loglevel) {
    if (auto level = console_level_for(loglevel)) {
        set_sink_level(0, *level);
    }
}

} // namespace zelvane
