// Reading and checking the catalogue file buffer.
#include "zelvane/server/app/catalogue/catalogue_file.h"

#include "support/catalogue_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// All three entries pass 0 as the last argument. The two "A" entries are identical in every
// figure.
std::vector<std::shared_ptr<OpenDataArchiveFile>> three_files() {
    return {test::catalogue_file("b-object", 1500, 100, 20, 10, 0), test::catalogue_file("A", 1500, 100, 30, 10, 0),
            test::catalogue_file("A", 1500, 100, 30, 10, 0)};
}

// The reader replaces each entry's index with the entry's position in the buffer: b-object gets 0,
// and the two "A" entries get 1 and 2.
TEST(CatalogueFileTest, ReadsEntriesWithTheirPositionAsIndexInCompareOrder) {
    const auto bytes = test::catalogue_buffer(three_files());
    ASSERT_TRUE(verify_catalogue_buffer(bytes));
    const auto files = catalogue_files_from_buffer(bytes);
    ASSERT_EQ(files->size(), 3u) << "same object, frequency and start: both kept, told apart by index";
    std::vector<std::pair<std::string, uint64_t>> order;
    for (const auto &f : *files) {
        order.emplace_back(f->object, f->index);
    }
    // Entries sort by object name first, so "A" comes before "b-object" even though "b-object"
    // starts earlier (20 s against 30 s). Otherwise equal entries are then ordered by index.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, uint64_t>>{{"A", 1}, {"A", 2}, {"b-object", 0}}));
}

TEST(CatalogueFileTest, RefusesShortDamagedAndIncompleteBuffers) {
    const auto good = test::catalogue_buffer(three_files());
    auto flipped = good;
    flipped[0] = 0xff; // root offset far outside the buffer
    auto cut = good;
    cut.resize(good.size() / 2);
    // verify_catalogue_buffer must reject all five cases and return false rather than crash.
    // Passing false to catalogue_buffer writes entries with no object.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"eleven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
        {"root offset outside", flipped},
        {"cut in half", cut},
        {"entry without object", test::catalogue_buffer(three_files(), false)},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(verify_catalogue_buffer(c.bytes)) << c.name;
    }
}

// A buffer with zero entries still verifies. It reads back as an empty list, and that list is
// non-null because it is dereferenced.
TEST(CatalogueFileTest, AnEmptyCatalogueVerifiesAndReadsAsNoFiles) {
    const auto bytes = test::catalogue_buffer({});
    ASSERT_TRUE(verify_catalogue_buffer(bytes));
    EXPECT_TRUE(catalogue_files_from_buffer(bytes)->empty());
}

// read_catalogue_bytes returns the file's exact bytes. For a missing file it returns an empty
// optional and does not throw.
TEST(CatalogueFileTest, ReadsTheWholeFileOrNothing) {
    test::TempDir dir;
    const auto bytes = test::catalogue_buffer(three_files());
    test::write_file_bytes(dir / "c.fb", std::string(bytes.begin(), bytes.end()));
    const auto read = read_catalogue_bytes(dir / "c.fb");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bytes);
    EXPECT_FALSE(read_catalogue_bytes(dir / "absent.fb").has_value());
}

} // namespace
} // namespace zelvane
