// Ordering and outline of archive catalogue files.
#include "zelvane/server/engine/open_data_archive_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelvane {
namespace {

std::shared_ptr<OpenDataArchiveFile> make_file(const std::string &object, double freq, double start, uint64_t index) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->start_utc = start;
    f->index = index;
    return f;
}

TEST(OpenDataArchiveFileTest, CompareOrdersByObjectFrequencyStartThenIndex) {
    const struct {
        std::shared_ptr<OpenDataArchiveFile> a, b;
        bool a_first;
    } cases[] = {
        {make_file("A", 9000, 9, 9), make_file("B", 1, 1, 1), true}, // object decides before anything else
        {make_file("B", 1, 1, 1), make_file("A", 9000, 9, 9), false},
        {make_file("Z", 1000, 9, 9), make_file("a", 1, 1, 1), true},     // byte-wise: upper case first
        {make_file("A", 1000, 9, 9), make_file("A", 2000, 1, 1), true},  // then frequency
        {make_file("A", 1000, 5, 9), make_file("A", 1000, 6, 1), true},  // then start time
        {make_file("A", 1000, 5, 1), make_file("A", 1000, 5, 2), true},  // then index
        {make_file("A", 1000, 5, 2), make_file("A", 1000, 5, 2), false}, // irreflexive
    };
    const ODAFileCompare less;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(less(cases[i].a, cases[i].b), cases[i].a_first) << "case " << i;
    }
}

TEST(OpenDataArchiveFileTest, SetKeepsFilesThatDifferOnlyByIndex) {
    ODAFileSet files;
    files.insert(make_file("Voyager", 8400, 100, 2));
    files.insert(make_file("Voyager", 8400, 100, 1));
    files.insert(make_file("Voyager", 8400, 100, 1)); // same index: the same catalogue entry
    files.insert(make_file("Voyager", 8300, 200, 0));
    std::vector<uint64_t> order;
    for (const auto &f : files) {
        order.push_back(f->index);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2}));
}

TEST(OpenDataArchiveFileTest, BoundsTraceTheClosedRectangle) {
    OpenDataArchiveFile f;
    f.start_utc = 100.0;
    f.duration = 20.0;
    f.center_frequency = 1400.0;
    f.bandwidth = 200.0;
    f.bounds();
    EXPECT_EQ(f.outline_times, (std::array<double, 5>{100, 120, 120, 100, 100}));
    EXPECT_EQ(f.outline_freqs, (std::array<double, 5>{1300, 1300, 1500, 1500, 1300}));
}

} // namespace
} // namespace zelvane
