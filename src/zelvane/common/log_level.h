// The configured loglevel applied to the console sink of every named logger.
#pragma once

#include <optional>

namespace zelvane {

// The console sink level (spdlog's numbering) of a configured loglevel: 0 error, 1 warning, 2 info, 3 debug,
// 4 trace, 5 critical; nothing for any other value.
std::optional<int> console_level_for(int loglevel);

// Sets sink 0 of every listed logger to console_level_for(loglevel); any other value leaves it unchanged.
void apply_configured_loglevel(int loglevel);

} // namespace zelvane
