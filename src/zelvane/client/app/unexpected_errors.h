// The errors that the Explorer's threads and frames caught, kept as one text until the user dismisses them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// Threads: any thread reports and reads; the GUI thread clears when the user dismissed the popup.
class UnexpectedErrors {
public:
    explicit UnexpectedErrors(std::shared_ptr<spdlog::logger> logger);

    // Logs "{where}: {what}" as an error and adds it as one line of the text.
    void report(const std::string &where, const std::string &what);
    // The lines reported since the last clear; empty when there are none.
    std::string text() const;
    void clear();

private:
    const std::shared_ptr<spdlog::logger> logger;
    mutable std::mutex mutex;
    std::string lines;
};

} // namespace zelvane
