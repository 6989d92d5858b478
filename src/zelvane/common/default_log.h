// Lines for spdlog's default logger, skipped while there is none (after the registry was dropped at teardown).
#pragma once

#include <spdlog/spdlog.h>

#include <utility>

namespace zelvane {

template <typename... Args>
void log_default(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args &&...args) {
    if (spdlog::logger *logger = spdlog::default_logger_raw()) {
        logger->log(level, format, std::forward<Args>(args)...);
    }
}

} // namespace zelvane
