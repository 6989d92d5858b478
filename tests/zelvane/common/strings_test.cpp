/*
 * Checks the text table returned by make_strings: the tag taxonomy, where each primary label is
 * keyed by a signed id and holds its own map of secondary labels, the lookup of primary/secondary
 * pairs, the fixed captions and format strings, and that two calls give separate tables with equal
 * content. Each test builds a fresh table, so no state passes between tests.
 */
#include "zelvane/common/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelvane {
namespace {

// Iterating tag_labels must yield ids in ascending order. The expected id list and the
// begin/rbegin name checks depend on that order: begin is id -1 and rbegin is id 4. Every primary,
// including -1 and 0, must also carry a secondary with id 0.
TEST(Strings, TaxonomyShape) {
    auto strings = make_strings();
    const auto &labels = strings->tag_labels;
    ASSERT_EQ(labels.size(), 6u);
    std::vector<std::int64_t> ids;
    std::size_t secondary_count = 0;
    for (const auto &[id, label] : labels) {
        ids.push_back(id);
        secondary_count += label.secondary_labels.size();
        EXPECT_TRUE(label.secondary_labels.contains(0)) << id;
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 0, 1, 2, 3, 4}));
    EXPECT_EQ(labels.begin()->second.name, "Other");
    EXPECT_EQ(labels.rbegin()->second.name, "SETI Candidate");
    // 21 is the sum of the per-primary counts checked below: 1 + 1 + 6 + 3 + 4 + 6.
    EXPECT_EQ(secondary_count, 21u);

    // Expected secondary count for each primary id. at() throws for a missing primary, and the
    // exception fails the test.
    const struct {
        std::int64_t primary;
        std::size_t secondaries;
    } sizes[] = {{-1, 1}, {0, 1}, {1, 6}, {2, 3}, {3, 4}, {4, 6}};
    for (const auto &c : sizes) {
        EXPECT_EQ(labels.at(c.primary).secondary_labels.size(), c.secondaries) << c.primary;
    }

    std::vector<std::string> interference;
    // The secondaries of primary 1 come back in id order from -1 to 4, each rendered as "id name".
    for (const auto &[id, label] : labels.at(1).secondary_labels) {
        interference.push_back(std::to_string(id) + " " + label.name);
    }
    EXPECT_EQ(interference,
              (std::vector<std::string>{"-1 Other", "0 I don't know", "1 Earth-based communication",
                                        "2 Earth-based radar", "3 Man-made satellite/spacecraft communication",
                                        "4 Man-made unintentional interference"}));
}

// A pair is valid only when the secondary id exists under that primary. 2/2 is refused although
// primary 2 has three secondaries, so its third id is not 2. -1/-1 fails because primary -1 holds
// only secondary 0. Ids 5 and -2 are not primaries at all.
TEST(Strings, LabelPairs) {
    auto strings = make_strings();
    const struct {
        std::int64_t primary;
        std::int64_t secondary;
        const char *primary_name; // nullptr: pair not valid
        const char *secondary_name;
    } cases[] = {
        {3, 2, "Astrophysical", "Fast Radio Burst"},
        {-1, 0, "Other", "---"},
        {0, 0, "I don't know", "---"},
        {4, 4, "SETI Candidate", "Non-intentional"},
        {2, -1, "Receiver Artifact", "Other"},
        {2, 2, nullptr, nullptr},
        {-1, -1, nullptr, nullptr},
        {5, 0, nullptr, nullptr},
        {-2, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.primary) + "/" + std::to_string(c.secondary));
        // Validity and lookup must agree: secondary_label gives nullptr exactly for the pairs that
        // is_valid_label_pair refuses.
        EXPECT_EQ(strings->is_valid_label_pair(c.primary, c.secondary), c.primary_name != nullptr);
        const TagLabel *secondary = strings->secondary_label(c.primary, c.secondary);
        if (c.primary_name == nullptr) {
            EXPECT_EQ(secondary, nullptr);
            continue;
        }
        ASSERT_NE(secondary, nullptr);
        // primary_label is only dereferenced for valid pairs, where the primary is known to exist.
        EXPECT_EQ(strings->primary_label(c.primary)->name, c.primary_name);
        EXPECT_EQ(secondary->name, c.secondary_name);
    }
}

// For primaries 1 to 4, secondaries -1 and 0 copy the name and description of the top-level labels
// -1 and 0.
TEST(Strings, CatchAllSecondariesRepeatThePrimaryCatchAlls) {
    auto strings = make_strings();
    const auto &labels = strings->tag_labels;
    for (std::int64_t primary : {1, 2, 3, 4}) {
        for (std::int64_t id : {-1, 0}) {
            const auto &secondary = labels.at(primary).secondary_labels.at(id);
            EXPECT_EQ(secondary.name, labels.at(id).name);
            EXPECT_EQ(secondary.description, labels.at(id).description);
        }
    }
    // rfind(prefix, 0) returns 0 only when the text starts with the prefix. This checks the
    // opening of the long descriptions without spelling out their full text.
    EXPECT_EQ(labels.at(3).secondary_labels.at(1).description.rfind(
                  "A pulsar is a rotating neutron star that emits a beam of electromagnetic radiation", 0),
              0u);
    EXPECT_EQ(
        labels.at(3).secondary_labels.at(2).description.rfind("A fast radio burst (FRB) is a transient radio pulse", 0),
        0u);
}

TEST(Strings, TextsUsedByTheWindows) {
    auto s = make_strings();
    // Each case binds a reference to a member of *s, which is safe here because s outlives the
    // array. The format captions use printf-style %f conversions and strftime-style date fields.
    const struct {
        const std::string &actual;
        const char *expected;
    } cases[] = {
        {s->explorer_title, "Zelvane Explorer"},
        {s->engine_title, "Zelvane Engine"},
        {s->enable_viewports_label, "Enable Viewports (experimental)"},
        {s->get_started_button, "Let's get started!"},
        {s->min_disk_space_label, "Minimum Disk Space (GB)"},
        {s->iq_default_label, "Enable Raw Data Processing By Default"},
        {s->eula_prompt, "To continue, please accept the EULA detailed below."},
        {s->secondary_label_caption, "Secondary Label"},
        {s->bandwidth_format, "Bandwidth: %0.6f MHz"},
        {s->center_time_format, "Center Time: %Y-%m-%d %H:%M:%S"},
        {s->max_power_format, "Max Power: %0.2f dB"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

// Each call must return a distinct object, shown by the different pointers, with equal content
// throughout. A secondary id missing from b makes at() throw and fails the test.
TEST(Strings, TwoTablesAreEqualAndIndependent) {
    auto a = make_strings();
    auto b = make_strings();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->accept_button, b->accept_button);
    ASSERT_EQ(a->tag_labels.size(), b->tag_labels.size());
    for (const auto &[id, label] : a->tag_labels) {
        const auto &other = b->tag_labels.at(id);
        EXPECT_EQ(label.name, other.name);
        EXPECT_EQ(label.description, other.description);
        ASSERT_EQ(label.secondary_labels.size(), other.secondary_labels.size());
        for (const auto &[sid, secondary] : label.secondary_labels) {
            EXPECT_EQ(secondary.name, other.secondary_labels.at(sid).name);
            EXPECT_EQ(secondary.description, other.secondary_labels.at(sid).description);
        }
    }
}

} // namespace
} // namespace zelvane
