// Collects what is logged on spdlog's default logger while it lives.
#pragma once

#include <memory>
#include <sstream>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane::test {

class DefaultLogCapture {
public:
    DefaultLogCapture();
    ~DefaultLogCapture();
    DefaultLogCapture(const DefaultLogCapture &) = delete;
    DefaultLogCapture &operator=(const DefaultLogCapture &) = delete;

    // Every line so far, each as "level: message\n".
    std::string text() const;
    // How many lines contain `part`.
    int count(const std::string &part) const;

private:
    std::shared_ptr<std::ostringstream> stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace zelvane::test
