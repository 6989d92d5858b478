// Grouping catalogue files into observed objects, and which download links are safe to queue.
#include "zelvane/server/app/catalogue/oda_object.h"

#include "support/catalogue_writer.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// Voyager1 spans 8300 ± 10 and 8400 ± 5, so 8290–8405 MHz. Its times run from 40–70 s and 100–150
// s, so start 40 and end 150. Its bytes sum to 2e9 + 3e9 = 5e9.
TEST(OdaObjectTest, GroupsByObjectWithCountsSizesAndExtent) {
    ODAFileSet files;
    files.insert(test::catalogue_file("Voyager1", 8400, 10, 100, 50, 0, 2000000000));
    files.insert(test::catalogue_file("Voyager1", 8300, 20, 40, 30, 1, 3000000000));
    files.insert(test::catalogue_file("HIP1", 1400, 100, 1000, 300, 2, 500));
    const auto objects = group_oda_objects(files, {}, {});
    ASSERT_EQ(objects->size(), 2u);
    const ODAObject &hip = *(*objects)[0];
    const ODAObject &voyager = *(*objects)[1];
    EXPECT_EQ(hip.name, "HIP1") << "the list is in object-name order";
    EXPECT_EQ(voyager.name, "Voyager1");
    EXPECT_EQ(hip.file_count + voyager.file_count, files.size());
    EXPECT_EQ(voyager.total_bytes, 5000000000u);
    EXPECT_EQ(hip.total_bytes, 500u);
    EXPECT_EQ(voyager.start_min, 40.0);
    EXPECT_EQ(voyager.end_max, 150.0);
    EXPECT_EQ(voyager.freq_min, 8290.0);
    EXPECT_EQ(voyager.freq_max, 8405.0);
    EXPECT_TRUE(voyager.description.empty());
    // Within an object, files are ordered by frequency, so index 1 at 8300 MHz comes first.
    // file_list mirrors the set's order.
    EXPECT_EQ((*voyager.files->begin())->index, 1u) << "files in frequency order";
    EXPECT_EQ(voyager.file_list,
              (std::vector<std::shared_ptr<OpenDataArchiveFile>>(voyager.files->begin(), voyager.files->end())));
}

// An empty input still gives a non-null list.
TEST(OdaObjectTest, AnEmptyCatalogueGivesAnEmptyList) {
    const auto objects = group_oda_objects({}, {}, {});
    ASSERT_NE(objects, nullptr);
    EXPECT_TRUE(objects->empty());
}

// The first list marks previous_job, the second marks downloaded. Each matches the last component
// of the link, split on "/" or "\".
TEST(OdaObjectTest, MarksPreparedAndDownloadedFilesByTheirLinkName) {
    ODAFileSet files;
    auto prepared = test::catalogue_file("V", 1, 1, 1, 1, 0);
    auto both = test::catalogue_file("V", 2, 1, 1, 1, 1);
    auto neither = test::catalogue_file("V", 3, 1, 1, 1, 2);
    both->download_link = "http://archive.test\\mixed/path\\V_1.raw"; // a backslash also separates
    files.insert(prepared);
    files.insert(both);
    files.insert(neither);
    // The second list's entry with a ".partial" suffix leaves neither unmarked, so names must
    // match whole.
    group_oda_objects(files, {"V_0.raw", "V_1.raw"}, {"V_1.raw", "V_2.raw.partial"});
    EXPECT_TRUE(prepared->previous_job);
    EXPECT_FALSE(prepared->downloaded);
    EXPECT_TRUE(both->previous_job);
    EXPECT_TRUE(both->downloaded);
    EXPECT_FALSE(neither->previous_job);
    EXPECT_FALSE(neither->downloaded);
}

// A link is accepted only with an http or https scheme in any case, a non-empty host, and a final
// component that is a plain file name. The final component may not be empty, "." or "..", start
// with "-", or hold a space or newline. A backslash also counts as a separator.
TEST(OdaObjectTest, OnlyPlainFileNamesOverHttpAreSafeToQueue) {
    const struct {
        const char *link;
        bool safe;
    } cases[] = {
        {"http://archive.test/data/blc1_guppi_0001.raw", true},
        {"HTTPS://archive.test/a/b/c.raw", true},
        {"ftp://archive.test/c.raw", false},
        {"file:///etc/passwd", false},
        {"c.raw", false},
        {"http://archive.test/data/", false},
        {"http://archive.test/data/..", false},
        {"http://archive.test/data/.", false},
        {"http://archive.test/data\\..", false},
        {"http://archive.test/data/-rf.raw", false},
        {"http://archive.test/data/a b.raw", false},
        {"http://archive.test/data/a\nb.raw", false},
        {"http://archive.test", false},
        {"http:///c.raw", false},
    };
    for (const auto &c : cases) {
        OpenDataArchiveFile f;
        f.download_link = c.link;
        EXPECT_EQ(has_safe_download_link(f), c.safe) << c.link;
    }
    // A final name of 256 characters is refused as too long.
    OpenDataArchiveFile long_name;
    long_name.download_link = "http://archive.test/" + std::string(256, 'x');
    EXPECT_FALSE(has_safe_download_link(long_name));
}

} // namespace
} // namespace zelvane
