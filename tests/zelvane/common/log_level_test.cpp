// The configured loglevel as a console sink level.
#include "zelvane/common/log_level.h"

#include <gtest/gtest.h>
#include <spdlog/common.h>

namespace zelvane {
namespace {

TEST(LogLevel, ConfiguredValuesMapOntoSinkLevels) {
    struct Case {
        int loglevel;
        std::optional<int> level;
    };
    // Loglevels 0 to 4 go from err to trace, each more verbose than the one before. 5 maps to
    // critical, and 6, 7 and -1 give no level at all.
    const Case cases[] = {{0, spdlog::level::err},   {1, spdlog::level::warn},  {2, spdlog::level::info},
                          {3, spdlog::level::debug}, {4, spdlog::level::trace}, {5, spdlog::level::critical},
                          {6, std::nullopt},         {7, std::nullopt},         {-1, std::nullopt}};
    for (const Case &c : cases) {
        EXPECT_EQ(console_level_for(c.loglevel), c.level) << c.loglevel;
    }
}

} // namespace
} // namespace zelvane
