// The text of the errors caught since the user last dismissed them.
#include "zelvane/client/app/unexpected_errors.h"

#include <spdlog/spdlog.h>

namespace zelvane {

UnexpectedErrors::UnexpectedErrors(std::shared_ptr<spdlog::logger> logger_) : logger(std::move(logger_)) {}

void UnexpectedErrors::report(const std::string &where, const std::string &what) {
    logger->error("{}: {}", where, what);
    std::lock_guard lock(mutex);
    if (!lines.empty()) {
        lines += "\n";
    }
    lines += where + ": " + what;
}

std::string UnexpectedErrors::text() const {
    std::lock_guard lock(mutex);
    return lines;
}

void UnexpectedErrors::clear() {
    std::lock_guard lock(mutex);
    lines.clear();
}

} // namespace zelvane
