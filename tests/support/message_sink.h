// A logging sink that keeps every message text (without time, logger or level), so tests can check what was (and what
// was never) logged.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zelvane::test {

class MessageSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Whether some message contains the text.
    bool contains(const std::string &text) {
        std::lock_guard lock(mutex_);
        return std::any_of(messages_.begin(), messages_.end(),
                           [&](const std::string &message) { return message.find(text) != std::string::npos; });
    }
    std::size_t count(const std::string &text) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), text));
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        messages_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> messages_;
};

} // namespace zelvane::test
