// A logger whose lines (all levels, trace included) are kept in memory for the test to read.
#pragma once

#include <memory>
#include <sstream>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane::test {

class CaptureLogger {
public:
    explicit CaptureLogger(const std::string &name = "capture");
    std::shared_ptr<spdlog::logger> logger() const { return logger_; }
    // Everything logged so far, one line per message, "[level] text".
    std::string text() const;
    bool contains(const std::string &fragment) const { return text().find(fragment) != std::string::npos; }

private:
    std::shared_ptr<std::ostringstream> stream_;
    std::shared_ptr<spdlog::logger> logger_;
};

} // namespace zelvane::test
