// Named loggers over one shared colour console sink.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
} // namespace spdlog

namespace zelvane {

// Fill the process-wide logger-name list (start-up thread, before create_loggers).
void add_common_logger_names();
void add_explorer_logger_names();
void engine_logger_names();

// One console sink at level info, one logger per listed name at level trace.
void create_loggers();

// Sets the level (spdlog's 0 trace .. 6 off) of sink `sink_index` on every listed logger.
void set_sink_level(int sink_index, int level);

// The registered logger of this name; throws "Logger {} not found".
std::shared_ptr<spdlog::logger> get_logger(const std::string &name);

// "{parent}_{suffix}", cloned from the parent and registered once; the parent itself for an empty suffix.
std::shared_ptr<spdlog::logger> get_child_logger(const std::string &parent_name, const std::string &suffix);

// A copy of the listed names, in list order.
std::vector<std::string> logger_names();

// Appends a name (used by the tests to model a listed name without a logger).
void append_logger_name(const std::string &name);

// Appends `sink` after the existing sinks of every listed logger, safely while other threads log through them;
// throws "Logger {} not found" for a listed name without a logger (the loggers passed keep the sink).
void append_sink_to_listed_loggers(const std::shared_ptr<spdlog::sinks::sink> &sink);

// Drops every name and logger; used at teardown and between tests.
void clear_loggers();

} // namespace zelvane
