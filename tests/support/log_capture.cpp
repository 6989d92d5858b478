// Capturing sink attached to named loggers for the duration of a test.
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "zelvane/common/base/loggers.h"

namespace zelvane::test {

namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear_lines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        lines_.push_back("[" + std::string(level.data(), level.size()) + "] " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

} // namespace

struct LogCapture::Impl {
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

void ensure_engine_loggers() {
    const auto names = logger_names();
    if (std::find(names.begin(), names.end(), "GupRead") == names.end()) {
        engine_logger_names();
    }
    create_loggers();
}

void ensure_loggers(const std::vector<std::string> &names) {
    const auto known = logger_names();
    for (const auto &name : names) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            append_logger_name(name);
        }
    }
    create_loggers();
}

LogCapture::LogCapture(std::vector<std::string> logger_names) : impl_(std::make_unique<Impl>()) {
    ensure_engine_loggers();
    impl_->sink->set_level(spdlog::level::trace);
    for (const auto &name : logger_names) {
        auto logger = get_logger(name);
        logger->sinks().push_back(impl_->sink);
        impl_->loggers.push_back(logger);
    }
}

LogCapture::~LogCapture() {
    for (const auto &logger : impl_->loggers) {
        auto &sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
    }
}

std::string LogCapture::text() const {
    std::ostringstream out;
    for (const auto &line : impl_->sink->lines()) {
        out << line << '\n';
    }
    return out.str();
}

bool LogCapture::contains(const std::string &fragment) const {
    return text().find(fragment) != std::string::npos;
}

int LogCapture::count(const std::string &level, const std::string &fragment) const {
    int n = 0;
    const std::string prefix = "[" + level + "] ";
    for (const auto &line : impl_->sink->lines()) {
        if (line.rfind(prefix, 0) == 0 && line.find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void LogCapture::clear() {
    impl_->sink->clear_lines();
}

} // namespace zelvane::test
