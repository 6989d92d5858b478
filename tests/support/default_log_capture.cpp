// Collects what is logged on spdlog's default logger while it lives.
#include "support/default_log_capture.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zelvane::test {

// A trace-level logger writing "level: message" lines into the shared string stream becomes the
// default, so every level is captured. The old default is kept so the destructor can put it back.
DefaultLogCapture::DefaultLogCapture() : stream_(std::make_shared<std::ostringstream>()) {
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_);
    sink->set_pattern("%l: %v");
    auto logger = std::make_shared<spdlog::logger>("test_capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

// Code that logs through the default logger after this goes to the earlier logger again.
DefaultLogCapture::~DefaultLogCapture() {
    spdlog::set_default_logger(previous_);
}

std::string DefaultLogCapture::text() const {
    return stream_->str();
}

// Lines are counted, not occurrences: a line that contains `part` twice adds one.
int DefaultLogCapture::count(const std::string &part) const {
    std::istringstream lines(stream_->str());
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

} // namespace zelvane::test
