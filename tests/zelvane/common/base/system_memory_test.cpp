#include "zelvane/common/base/system_memory.h"

#include "support/huge_page_flags.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

TEST(SystemMemory, PopulatingMapsTheWholePagesInsideTheRangeAndKeepsTheirContents) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kPages = 64;
    void *region = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(region);
    bytes[page + 5] = 42; // page 1 is written before
    std::vector<unsigned char> mapped(kPages);
    ASSERT_EQ(mincore(region, kPages * page, mapped.data()), 0);
    ASSERT_EQ(mapped[1] & 1, 1);
    ASSERT_EQ(mapped[2] & 1, 0);
    // From inside page 0 to inside page 63: pages 1 to 62 lie wholly inside.
    if (!populate_pages(bytes + 10, (kPages - 1) * page)) {
        munmap(region, kPages * page);
        GTEST_SKIP() << "The kernel does not populate pages on request";
    }
    ASSERT_EQ(mincore(region, kPages * page, mapped.data()), 0);
    for (size_t p = 0; p < kPages; ++p) {
        EXPECT_EQ(mapped[p] & 1, p >= 1 && p <= 62 ? 1 : 0) << "page " << p;
    }
    EXPECT_EQ(bytes[page + 5], 42);
    EXPECT_EQ(bytes[2 * page], 0);
    EXPECT_FALSE(populate_pages(bytes + 10, page - 20)); // no whole page
    munmap(region, kPages * page);
}

TEST(SystemMemory, HugePagesAreAskedForTheWholeBlocksInsideTheRangeOnly) {
    // Five blocks, the first starting on a block boundary.
    constexpr size_t kBlocks = 5;
    void *region =
        mmap(nullptr, (kBlocks + 1) * HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto *aligned = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(region) + HUGE_PAGE_BYTES - 1) /
                                                HUGE_PAGE_BYTES * HUGE_PAGE_BYTES);
    aligned[HUGE_PAGE_BYTES + 7] = 42;
    // Less than two blocks from inside block 0: no whole block.
    EXPECT_FALSE(advise_huge_pages(aligned + 4096, HUGE_PAGE_BYTES + 4096));
    EXPECT_FALSE(advise_huge_pages(nullptr, 4 * HUGE_PAGE_BYTES));
    // From inside block 0 to inside block 4: blocks 1 to 3 lie wholly inside.
    if (!advise_huge_pages(aligned + 4096, 4 * HUGE_PAGE_BYTES)) {
        munmap(region, (kBlocks + 1) * HUGE_PAGE_BYTES);
        GTEST_SKIP() << "The kernel does not give huge pages on request";
    }
    for (size_t block = 0; block < kBlocks; ++block) {
        for (const size_t offset : {size_t{0}, HUGE_PAGE_BYTES - 1}) {
            EXPECT_EQ(test::huge_pages_asked(aligned + block * HUGE_PAGE_BYTES + offset), block >= 1 && block <= 3)
                << "block " << block << " byte " << offset << ": "
                << test::mapping_flags(aligned + block * HUGE_PAGE_BYTES);
        }
    }
    EXPECT_EQ(aligned[HUGE_PAGE_BYTES + 7], 42);
    EXPECT_EQ(aligned[2 * HUGE_PAGE_BYTES], 0);
    munmap(region, (kBlocks + 1) * HUGE_PAGE_BYTES);
}

// The allocations and releases of the vectors that use NotingAllocator, in order ("+n" takes n elements, "-n" gives
// them back).
std::vector<std::string> &storage_events() {
    static std::vector<std::string> events;
    return events;
}

template <typename T> struct NotingAllocator {
    using value_type = T;
    NotingAllocator() = default;
    template <typename U> explicit NotingAllocator(const NotingAllocator<U> &) {}
    T *allocate(size_t n) {
        storage_events().push_back("+" + std::to_string(n));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n) {
        storage_events().push_back("-" + std::to_string(n));
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const NotingAllocator &) const = default;
};

// What a growing buffer promises is that its old storage is given back before the new is taken, so that the two
// are never held at once, and that a buffer with room enough keeps its storage.
TEST(SystemMemory, ABufferResizedForOverwritingIsMadeAnewOnlyToGrow) {
    struct Case {
        size_t before;
        size_t after;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {1 << 20, 1 << 20, {}}, {1 << 20, 1000, {}}, {1000, 3 << 20, {"-1000", "+3145728"}}, {0, 5, {"+5"}}};
    for (const Case &c : cases) {
        std::vector<float, NotingAllocator<float>> buffer(c.before, 1.0f);
        storage_events().clear();
        resize_for_overwrite(buffer, c.after);
        EXPECT_EQ(buffer.size(), c.after) << c.before << " -> " << c.after;
        EXPECT_EQ(storage_events(), c.events) << c.before << " -> " << c.after;
        buffer.back() = 2.0f;
    }
}

} // namespace
} // namespace zelvane
