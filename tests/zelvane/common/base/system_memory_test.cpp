#include "zelvane/common/base/system_memory.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(SystemMemory, MeminfoTexts) {
    const struct {
        const char *text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       16000000 kB\nMemFree:         1000 kB\nMemAvailable:    8000000 kB\n", 8000000ull * 1024},
        {"MemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\nSwapCached: 999 kB\n", 123ull * 1024},
        {"MemAvailableX: 5 kB\nMemTotal: 1 kB\n", std::nullopt},
        {"MemAvailable: lots\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(meminfo_available_bytes(c.text), c.bytes) << c.text;
    }
}

TEST(SystemMemory, ThisMachineHasSomeMemoryAvailable) {
    const double gb = available_ram_gb();
    EXPECT_GT(gb, 0.01);
    EXPECT_LT(gb, 1e5);
}

} // namespace
} // namespace zelvane
