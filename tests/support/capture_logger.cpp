// In-memory logger for tests.
#include "support/capture_logger.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zelvane::test {

CaptureLogger::CaptureLogger(const std::string &name) : stream_(std::make_shared<std::ostringstream>()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_);
    sink->set_pattern("[%l] %v");
    // Not registered: tests may make as many as they like under one name.
    logger_ = std::make_shared<spdlog::logger>(name, sink);
    logger_->set_level(spdlog::level::trace);
}

std::string CaptureLogger::text() const {
    logger_->flush();
    return stream_->str();
}

} // namespace zelvane::test
