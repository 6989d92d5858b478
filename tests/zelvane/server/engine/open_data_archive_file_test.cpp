// Ordering and outline of archive catalogue files.
#include "zelvane/server/engine/open_data_archive_file.h"

#include "support/catalogue_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

// Sets only the four fields the comparator reads; every other field keeps its default.
std::shared_ptr<OpenDataArchiveFile> make_file(const std::string &object, double freq, double start, uint64_t index) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->start_utc = start;
    f->index = index;
    return f;
}

// ODAFileCompare orders by object, then frequency, then start time, then index, and goes to the
// next key only on a tie. Objects compare byte by byte, so "Z" comes before "a".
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
    // less is the same comparator that ODAFileSet uses.
    const ODAFileCompare less;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(less(cases[i].a, cases[i].b), cases[i].a_first) << "case " << i;
    }
}

// Because the set uses ODAFileCompare, two entries equal on all four keys are one element, and the
// second insert with index 1 is dropped.
TEST(OpenDataArchiveFileTest, SetKeepsFilesThatDifferOnlyByIndex) {
    ODAFileSet files;
    files.insert(make_file("Voyager", 8400, 100, 2));
    files.insert(make_file("Voyager", 8400, 100, 1));
    files.insert(make_file("Voyager", 8400, 100, 1)); // same index: the same catalogue entry
    // Index 0 also has the lower frequency, 8300, so it leads because of the frequency key, not
    // the index.
    files.insert(make_file("Voyager", 8300, 200, 0));
    std::vector<uint64_t> order;
    for (const auto &f : files) {
        order.push_back(f->index);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2}));
}

// bounds traces five points that close on themselves. Times go start, end, end, start, start: 100,
// 120, 120, 100, 100. Frequencies go centre minus half the bandwidth twice, plus half twice, then
// back: 1300, 1300, 1500, 1500, 1300.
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

// Every key of a catalogue table item, as the cloud table returns them.
AttributeMap full_item() {
    // Numbers are stored as number attributes holding text, as the table sends them; the link's
    // key is downlink_link, which from_item reads into download_link.
    AttributeMap m;
    const char *numbers[][2] = {{"azimuth", "12.5"},
                                {"center_frequency", "1420.25"},
                                {"declination", "-5.125"},
                                {"mjd_time", "58000.5"},
                                {"packet_index", "77"},
                                {"packet_size", "8192"},
                                {"right_ascension", "3.5"},
                                {"scan", "4"},
                                {"scan_remaining", "1.5"},
                                {"scan_length", "300"},
                                {"size_bytes", "17179869184"},
                                {"zenith_angle", "20"},
                                {"duration", "30"},
                                {"start_utc", "1600000000.5"},
                                {"bandwidth", "187.5"},
                                {"tbin", "3.2e-07"}};
    // Each number goes in as its text through make_n.
    for (const auto &n : numbers) {
        m[n[0]] = AttributeValue::make_n(n[1]);
    }
    const char *texts[][2] = {{"downlink_link", "http://archive.test/a/b.raw"},
                              {"file_type", "GUPPI"},
                              {"md5_sum", "0123456789abcdef0123456789abcdef"},
                              {"object", "Voyager1"},
                              {"observer", "BL"},
                              {"telescope", "GBT"},
                              {"utc_time", "2020-09-13 12:26:40"},
                              {"header_errs", ""}};
    for (const auto &t : texts) {
        m[t[0]] = AttributeValue::make_s(t[1]);
    }
    return m;
}

// Every key lands in its field. size_bytes is read as a whole number, so 17179869184 keeps every
// digit.
TEST(OpenDataArchiveFileTest, FromItemReadsEveryKey) {
    const auto f = OpenDataArchiveFile::from_item(full_item());
    // index is not a catalogue key and stays 0.
    EXPECT_EQ(f->index, 0u);
    EXPECT_EQ(f->azimuth, 12.5);
    EXPECT_EQ(f->center_frequency, 1420.25);
    EXPECT_EQ(f->declination, -5.125);
    EXPECT_EQ(f->download_link, "http://archive.test/a/b.raw");
    EXPECT_EQ(f->file_type, "GUPPI");
    EXPECT_EQ(f->md5_sum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(f->mjd_time, 58000.5);
    EXPECT_EQ(f->object, "Voyager1");
    EXPECT_EQ(f->observer, "BL");
    EXPECT_EQ(f->packet_index, 77u);
    EXPECT_EQ(f->packet_size, 8192u);
    EXPECT_EQ(f->right_ascension, 3.5);
    EXPECT_EQ(f->scan, 4u);
    EXPECT_EQ(f->scan_remaining, 1.5);
    EXPECT_EQ(f->scan_length, 300.0);
    EXPECT_EQ(f->size_bytes, 17179869184ull) << "16 GiB stays exact";
    EXPECT_EQ(f->telescope, "GBT");
    EXPECT_EQ(f->utc_time, "2020-09-13 12:26:40");
    EXPECT_EQ(f->zenith_angle, 20.0);
    EXPECT_EQ(f->duration, 30.0);
    EXPECT_EQ(f->start_utc, 1600000000.5);
    EXPECT_EQ(f->bandwidth, 187.5);
    EXPECT_EQ(f->tbin, 3.2e-07);
    // bounds runs after the fields are read, so outline_times[1] is 1600000000.5 plus the duration
    // of 30.
    EXPECT_EQ(f->outline_times[1], 1600000030.5) << "the outline is filled last";
    // The four flags are not catalogue keys and start false.
    EXPECT_FALSE(f->in_next_collection || f->allowed || f->previous_job || f->downloaded);
}

// A missing key throws out_of_range. Text that is no number, or empty text, throws
// invalid_argument. A negative value, even with leading spaces, or a value too large for its
// unsigned field, throws out_of_range.
TEST(OpenDataArchiveFileTest, FromItemRefusesMissingKeysAndBadNumbers) {
    const struct {
        const char *key;
        const char *number; // nullptr: remove the key
        bool out_of_range;  // else invalid_argument
    } cases[] = {
        {"tbin", nullptr, true},      {"downlink_link", nullptr, true},
        {"bandwidth", "wide", false}, {"size_bytes", "", false},
        {"size_bytes", "-1", true}, // would wrap to 2^64-1
        {"scan", "  -3", true},       {"packet_size", "99999999999999999999999", true},
    };
    for (const auto &c : cases) {
        AttributeMap item = full_item();
        // A null number means the key is erased rather than replaced.
        if (c.number == nullptr) {
            item.erase(c.key);
        } else {
            item[c.key] = AttributeValue::make_n(c.number);
        }
        if (c.out_of_range) {
            EXPECT_THROW(OpenDataArchiveFile::from_item(item), std::out_of_range) << c.key;
        } else {
            EXPECT_THROW(OpenDataArchiveFile::from_item(item), std::invalid_argument) << c.key;
        }
    }
    AttributeMap padded = full_item();
    padded["size_bytes"] = AttributeValue::make_n("  42 bytes");
    // Leading spaces are skipped and text after the digits is ignored, so "  42 bytes" reads as
    // 42.
    EXPECT_EQ(OpenDataArchiveFile::from_item(padded)->size_bytes, 42u) << "white space skipped, trailing text ignored";
}

// The entry goes through the catalogue flatbuffer and back through from_fb. Fields the buffer does
// not store come back at their defaults, and the outline is rebuilt from the stored fields.
TEST(OpenDataArchiveFileTest, FromFbCopiesStoredFieldsAndDefaultsAbsentOnes) {
    auto written = OpenDataArchiveFile::from_item(full_item());
    written->header_errs.clear(); // left out of the entry
    const auto bytes = test::catalogue_buffer({written});
    const auto *list = flatbuffers::GetRoot<fb::OdaFileList>(bytes.data());
    ASSERT_EQ(list->files()->size(), 1u);
    const auto f = OpenDataArchiveFile::from_fb(*list->files()->Get(0));
    EXPECT_EQ(f->object, "Voyager1");
    EXPECT_EQ(f->center_frequency, 1420.25);
    EXPECT_EQ(f->size_bytes, 17179869184ull);
    EXPECT_EQ(f->download_link, "http://archive.test/a/b.raw");
    EXPECT_EQ(f->tbin, 3.2e-07);
    EXPECT_EQ(f->header_errs, "");
    EXPECT_EQ(f->packet_index, 0u) << "not read from the file";
    EXPECT_EQ(f->packet_size, 0u);
    // 1420.25 minus and plus half of 187.5 gives 1326.5 and 1514.0.
    EXPECT_EQ(f->outline_freqs, (std::array<double, 5>{1326.5, 1326.5, 1514.0, 1514.0, 1326.5}));
}

// NaN compares false against every number, so the comparator has to treat it as a value of its own
// for the set to work. The test checks irreflexivity, asymmetry, transitivity and transitive ties
// over every triple of entries.
TEST(OpenDataArchiveFileTest, NanNumbersKeepAStrictWeakOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
    uint64_t index = 0;
    // Four frequencies by three starts, each pair twice with its own index, gives 24 entries; the
    // index is what breaks the remaining ties.
    for (const double freq : {nan, 1000.0, nan, 900.0}) {
        for (const double start : {5.0, nan, 1.0}) {
            files.push_back(make_file("A", freq, start, index++));
            files.push_back(make_file("A", freq, start, index++));
        }
    }
    const ODAFileCompare less;
    for (const auto &a : files) {
        EXPECT_FALSE(less(a, a));
        for (const auto &b : files) {
            EXPECT_FALSE(less(a, b) && less(b, a)) << a->index << " " << b->index;
            for (const auto &c : files) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a->index << " " << b->index << " " << c->index;
                }
                const auto tie = [&](const auto &x, const auto &y) { return !less(x, y) && !less(y, x); };
                if (tie(a, b) && tie(b, c)) {
                    EXPECT_TRUE(tie(a, c)) << "ties are transitive: " << a->index << " " << c->index;
                }
            }
        }
    }
    // A fixed seed makes the shuffle the same on every run; inserting in a mixed order would drop
    // or merge entries if the order were inconsistent.
    std::mt19937 shuffle(7);
    std::shuffle(files.begin(), files.end(), shuffle);
    ODAFileSet set(files.begin(), files.end());
    EXPECT_EQ(set.size(), files.size()) << "no file lost to a broken order";
    std::vector<double> freqs;
    for (const auto &f : set) {
        freqs.push_back(f->center_frequency);
    }
    // 900 is the lowest real frequency, so it comes first, and NaN comes after every number.
    EXPECT_EQ(freqs.front(), 900.0);
    EXPECT_TRUE(std::isnan(freqs.back())) << "NaN sorts last";
}

} // namespace
} // namespace zelvane
