// Captures what named loggers write during a test, so that tests can check that a problem was reported.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::test {

// Creates the Engine's loggers when they are missing and adds a capturing sink (all levels, "[level] message"
// lines) to each named logger until destroyed.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> logger_names);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every captured line, each ending with a line feed.
    std::string text() const;
    bool contains(const std::string &fragment) const;
    // Lines at this level ("error", "warning", "debug", ...) that contain the fragment.
    int count(const std::string &level, const std::string &fragment) const;
    void clear();
    // Called with every line captured from now on, on the thread that logs it and before its log call returns, so that
    // a test can act at a known point of the code under test. It must not log through a captured logger itself.
    void set_line_observer(std::function<void(const std::string &line)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes sure the Engine's named loggers exist (once per process); tests of Engine code call it in SetUp.
void ensure_engine_loggers();

// Adds those of `names` that are not yet named loggers and creates the loggers (once per name and process).
void ensure_loggers(const std::vector<std::string> &names);

} // namespace zelvane::test
