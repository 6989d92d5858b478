// Capturing sink attached to named loggers for the duration of a test.
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>

#include "zelvane/common/base/loggers.h"

namespace zelvane::test {

namespace {

// The lines one capture holds; sinks of several loggers may add to it at once.
struct CapturedLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string &)> observer;
};

// Attached to a logger once and never removed: a sink taken out of a logger's list while another thread logs through
// it (a backend's worker ending its last line) is a race on that list. Captures come and go on it instead, under the
// sink's own lock, so that once a capture has left, no line reaches it.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void attach(const std::shared_ptr<CapturedLines> &target) {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
    }
    void detach(const std::shared_ptr<CapturedLines> &target) {
        std::lock_guard lock(mutex_);
        targets_.erase(std::remove(targets_.begin(), targets_.end(), target), targets_.end());
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        if (targets_.empty()) {
            return;
        }
        const auto level = spdlog::level::to_string_view(msg.level);
        const std::string line =
            "[" + std::string(level.data(), level.size()) + "] " + std::string(msg.payload.data(), msg.payload.size());
        for (const auto &target : targets_) {
            std::lock_guard lock(target->mutex);
            target->lines.push_back(line);
            if (target->observer) {
                target->observer(line);
            }
        }
    }
    void flush_() override {}

private:
    std::vector<std::shared_ptr<CapturedLines>> targets_;
};

// The logger's capturing sink, attached on first use.
std::shared_ptr<LineSink> line_sink_of(spdlog::logger &logger) {
    static std::mutex attaching;
    std::lock_guard lock(attaching);
    for (const auto &sink : logger.sinks()) {
        if (auto line_sink = std::dynamic_pointer_cast<LineSink>(sink)) {
            return line_sink;
        }
    }
    auto sink = std::make_shared<LineSink>();
    sink->set_level(spdlog::level::trace);
    logger.sinks().push_back(sink);
    return sink;
}

} // namespace

struct LogCapture::Impl {
    std::shared_ptr<CapturedLines> captured = std::make_shared<CapturedLines>();
    std::vector<std::shared_ptr<LineSink>> sinks;

    std::vector<std::string> lines() const {
        std::lock_guard lock(captured->mutex);
        return captured->lines;
    }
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
    for (const auto &name : logger_names) {
        auto sink = line_sink_of(*get_logger(name));
        sink->attach(impl_->captured);
        impl_->sinks.push_back(std::move(sink));
    }
}

LogCapture::~LogCapture() {
    for (const auto &sink : impl_->sinks) {
        sink->detach(impl_->captured);
    }
}

void LogCapture::set_line_observer(std::function<void(const std::string &line)> observer) {
    std::lock_guard lock(impl_->captured->mutex);
    impl_->captured->observer = std::move(observer);
}

std::string LogCapture::text() const {
    std::ostringstream out;
    for (const auto &line : impl_->lines()) {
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
    for (const auto &line : impl_->lines()) {
        if (line.rfind(prefix, 0) == 0 && line.find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(impl_->captured->mutex);
    impl_->captured->lines.clear();
}

} // namespace zelvane::test
