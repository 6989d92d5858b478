/*
 * These tests check the table returned by make_strings: its window texts, and a tag taxonomy that
 * maps primary ids to labels, each holding a name, a description and its own map of secondary
 * labels. primary_label and secondary_label look entries up by id and give nullptr for an unknown
 * id or pair. is_valid_label_pair agrees with secondary_label on every pair tried. Ids -1 and 0
 * act as catch-alls at both levels. Each call to make_strings builds a separate table with equal
 * contents.
 */
#include "zelvane/common/base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane {
namespace {

// Both label maps iterate in key order, so the ids come out sorted from -1 to 4. begin() is
// therefore "Other" (-1) and rbegin() is "SETI Candidate" (4).
TEST(Strings, TaxonomyShape) {
    auto strings = make_strings();
    const auto &labels = strings->tag_labels;
    ASSERT_EQ(labels.size(), 6u);
    std::vector<std::int64_t> ids;
    std::size_t secondary_count = 0;
    for (const auto &[id, label] : labels) {
        ids.push_back(id);
        secondary_count += label.secondary_labels.size();
        // Every primary, including the catch-alls -1 and 0, holds a secondary with id 0.
        EXPECT_TRUE(label.secondary_labels.contains(0)) << id;
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 0, 1, 2, 3, 4}));
    EXPECT_EQ(labels.begin()->second.name, "Other");
    EXPECT_EQ(labels.rbegin()->second.name, "SETI Candidate");
    // The secondary count is 1+1+6+3+4+6 = 21, the sum of the per-primary sizes checked below.
    EXPECT_EQ(secondary_count, 21u);

    // Primaries -1 and 0 have only their single secondary 0, while primaries 1 to 4 have two
    // catch-alls plus their own specific entries.
    const struct {
        std::int64_t primary;
        std::size_t secondaries;
    } sizes[] = {{-1, 1}, {0, 1}, {1, 6}, {2, 3}, {3, 4}, {4, 6}};
    for (const auto &c : sizes) {
        EXPECT_EQ(labels.at(c.primary).secondary_labels.size(), c.secondaries) << c.primary;
    }

    std::vector<std::string> interference;
    // Secondary ids also iterate in order, so -1 "Other" comes before 0 and the specific
    // interference kinds 1 to 4.
    for (const auto &[id, label] : labels.at(1).secondary_labels) {
        interference.push_back(std::to_string(id) + " " + label.name);
    }
    EXPECT_EQ(interference,
              (std::vector<std::string>{"-1 Other", "0 I don't know", "1 Earth-based communication",
                                        "2 Earth-based radar", "3 Man-made satellite/spacecraft communication",
                                        "4 Man-made unintentional interference"}));
}

// A pair is valid only if the secondary id exists under that primary. 2/2 fails because primary 2
// has only -1, 0 and 1. -1/-1 fails because primary -1 has only 0. Primaries 5 and -2 do not exist
// at all.
TEST(Strings, LabelPairs) {
    auto strings = make_strings();
    const struct {
        std::int64_t primary;
        std::int64_t secondary;
        // A null primary_name marks a row whose pair must be rejected by both is_valid_label_pair
        // and secondary_label.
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
        EXPECT_EQ(strings->is_valid_label_pair(c.primary, c.secondary), c.primary_name != nullptr);
        const TagLabel *secondary = strings->secondary_label(c.primary, c.secondary);
        if (c.primary_name == nullptr) {
            EXPECT_EQ(secondary, nullptr);
            continue;
        }
        // ASSERT stops the case before the dereference below if a valid pair unexpectedly gives
        // nullptr.
        ASSERT_NE(secondary, nullptr);
        // primary_label is dereferenced without a check here, because only rows with a valid pair
        // reach this line.
        EXPECT_EQ(strings->primary_label(c.primary)->name, c.primary_name);
        EXPECT_EQ(secondary->name, c.secondary_name);
    }
}

// Under primaries 1 to 4, secondaries -1 and 0 repeat the name and description of primaries -1 and
// 0. Primaries -1 and 0 are left out of the loop because their own secondary 0 is "---" instead.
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
    // The two long astrophysical descriptions are checked only by their opening words; their full
    // lengths are checked in EveryLabelOfTheTaxonomy.
    EXPECT_EQ(labels.at(3).secondary_labels.at(1).description.rfind(
                  "A pulsar is a rotating neutron star that emits a beam of electromagnetic radiation", 0),
              0u);
    EXPECT_EQ(
        labels.at(3).secondary_labels.at(2).description.rfind("A fast radio burst (FRB) is a transient radio pulse", 0),
        0u);
}

// This test covers a sample of the texts the windows show. The format texts are compared verbatim,
// so their printf-style and strftime-style conversion specifiers must stay exactly as written.
TEST(Strings, TextsUsedByTheWindows) {
    auto s = make_strings();
    const struct {
        // These are references into the table, so they stay valid only while s holds it, which
        // lasts for the whole test.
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

// Every text member is compared to its exact string. The member name is streamed on failure so a
// mismatch points at the field.
TEST(Strings, EveryTextOfTheTable) {
    auto s = make_strings();
    const struct {
        const char *member;
        const std::string &actual;
        const char *expected;
    } cases[] = {
        {"explorer_title", s->explorer_title, "Zelvane Explorer"},
        {"engine_title", s->engine_title, "Zelvane Engine"},
        {"collections_title", s->collections_title, "Collections"},
        {"tags_title", s->tags_title, "Tags"},
        {"portal_title", s->portal_title, "Portal"},
        {"add_symbol", s->add_symbol, "+"},
        {"how_to_use_title", s->how_to_use_title, "How to use"},
        {"about_title", s->about_title, "About"},
        {"configuration_title", s->configuration_title, "Configuration"},
        {"language_label", s->language_label, "Language"},
        {"log_level_label", s->log_level_label, "Log Level"},
        {"enable_viewports_label", s->enable_viewports_label, "Enable Viewports (experimental)"},
        {"enable_dark_mode_label", s->enable_dark_mode_label, "Enable Dark Mode"},
        {"font_size_label", s->font_size_label, "Font Size"},
        {"colormap_label", s->colormap_label, "Colormap"},
        {"spectrogram_direction_label", s->spectrogram_direction_label, "Spectrogram Direction"},
        {"min_audible_frequency_label", s->min_audible_frequency_label, "Minimum Audible Frequency (Hz)"},
        {"max_audible_frequency_label", s->max_audible_frequency_label, "Maximum Audible Frequency (Hz)"},
        {"test_button", s->test_button, "Test"},
        {"stop_button", s->stop_button, "Stop"},
        {"get_started_button", s->get_started_button, "Let's get started!"},
        {"local_backends_title", s->local_backends_title, "Local Backends"},
        {"http_backends_title", s->http_backends_title, "HTTP Backends"},
        {"available_text", s->available_text, "Available"},
        {"missing_text", s->missing_text, "Missing"},
        {"enabled_text", s->enabled_text, "Enabled"},
        {"disabled_text", s->disabled_text, "Disabled"},
        {"memory_limit_method_label", s->memory_limit_method_label, "Memory Limit Method"},
        {"memory_limit_label", s->memory_limit_label, "Memory Limit"},
        {"min_disk_space_label", s->min_disk_space_label, "Minimum Disk Space (GB)"},
        {"iq_default_label", s->iq_default_label, "Enable Raw Data Processing By Default"},
        {"add_button", s->add_button, "Add"},
        {"cancel_button", s->cancel_button, "Cancel"},
        {"delete_button", s->delete_button, "Delete"},
        {"edit_button", s->edit_button, "Edit"},
        {"ok_button", s->ok_button, "OK"},
        {"next_button", s->next_button, "Next"},
        {"save_button", s->save_button, "Save"},
        {"save_as_button", s->save_as_button, "Save As"},
        {"accept_button", s->accept_button, "Accept"},
        {"decline_button", s->decline_button, "Decline"},
        {"eula_title", s->eula_title, "End User License Agreement"},
        {"eula_prompt", s->eula_prompt, "To continue, please accept the EULA detailed below."},
        {"add_backend_title", s->add_backend_title, "Add Backend"},
        {"add_new_backend_title", s->add_new_backend_title, "Add New Backend"},
        {"backend_login_title", s->backend_login_title, "Backend Login"},
        {"create_tag_title", s->create_tag_title, "Create Tag"},
        {"primary_label_caption", s->primary_label_caption, "Primary Label"},
        {"secondary_label_caption", s->secondary_label_caption, "Secondary Label"},
        {"listen_to_audio_text", s->listen_to_audio_text, "Lisen to Audio"},
        {"bandwidth_format", s->bandwidth_format, "Bandwidth: %0.6f MHz"},
        {"center_freq_format", s->center_freq_format, "Center Freq: %0.2f MHz"},
        {"duration_format", s->duration_format, "Duration: %0.2f s"},
        {"center_time_format", s->center_time_format, "Center Time: %Y-%m-%d %H:%M:%S"},
        {"min_power_format", s->min_power_format, "Min Power: %0.2f dB"},
        {"max_power_format", s->max_power_format, "Max Power: %0.2f dB"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.member;
    }
}

// This test walks the whole taxonomy row by row. INT64_MIN as the secondary selects the primary's
// own label, since no id that low exists. An empty description skips the exact comparison; those
// two rows are the pulsar and fast radio burst entries, whose sizes are checked at the end of the
// test.
TEST(Strings, EveryLabelOfTheTaxonomy) {
    auto strings = make_strings();
    const auto &labels = strings->tag_labels;
    const std::string other = "If you know what this is, but it's not an option above, choose this";
    const std::string dont_know = "If you're not sure what this is, choose this option.";
    const struct {
        std::int64_t primary;
        std::int64_t secondary; // or the primary itself when INT64_MIN
        const char *name;
        std::string description; // empty: checked by its start and length below
    } cases[] = {
        {-1, INT64_MIN, "Other", other},
        {0, INT64_MIN, "I don't know", dont_know},
        {1, INT64_MIN, "Interference",
         "Man-made interference, such as cell phone, satellite, or microwave oven signals"},
        {2, INT64_MIN, "Receiver Artifact", "e.g. signal/effects caused by the receiver, not a transmitter"},
        {3, INT64_MIN, "Astrophysical", "e.g. pulsar, fast radio burst, etc"},
        {4, INT64_MIN, "SETI Candidate", "e.g. Wow! Signal, or other extra-terrestrial technosignature candidate"},
        {-1, 0, "---", "Not applicable"},
        {0, 0, "---", "Not applicable"},
        {1, -1, "Other", other},
        {1, 0, "I don't know", dont_know},
        {1, 1, "Earth-based communication", "e.g. cell phone, TV, radio, etc"},
        {1, 2, "Earth-based radar", "e.g. weather radar, air traffic control radar, etc"},
        {1, 3, "Man-made satellite/spacecraft communication", "e.g. satellite phone, satellite TV, etc"},
        {1, 4, "Man-made unintentional interference", "e.g. microwave oven, spark plugs, etc"},
        {2, -1, "Other", other},
        {2, 0, "I don't know", dont_know},
        {2, 1, "Local Oscillator Spur", "A spike in the middle of a channel, usually caused by the local oscillator"},
        {3, -1, "Other", other},
        {3, 0, "I don't know", dont_know},
        {3, 1, "Pulsar", ""},
        {3, 2, "Fast Radio Burst", ""},
        {4, -1, "Other", other},
        {4, 0, "I don't know", dont_know},
        {4, 1, "Beacon-like",
         "A beacon is an intentionally transmitted signal that is meant to be very easy to detect. The Arecibo message "
         "could be thought of as a beacon."},
        {4, 2, "Communications-like", "A signal for communication purposes that we happened to intercept."},
        {4, 3, "Radar-like", "A signal to sense an environment, such as radar or lidar."},
        {4, 4, "Non-intentional",
         "A signal that was not intentionally transmitted, but is the byproduct of some other process."},
    };
    size_t secondaries = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.primary) + "/" + std::to_string(c.secondary));
        std::string name;
        std::string description;
        // Primary and secondary lookups return different types, so the row's name and description
        // are first copied out and then compared the same way.
        if (c.secondary == INT64_MIN) {
            const PrimaryTagLabel *primary = strings->primary_label(c.primary);
            ASSERT_NE(primary, nullptr);
            name = primary->name;
            description = primary->description;
        } else {
            const TagLabel *secondary = strings->secondary_label(c.primary, c.secondary);
            ASSERT_NE(secondary, nullptr);
            name = secondary->name;
            description = secondary->description;
        }
        EXPECT_EQ(name, c.name);
        if (!c.description.empty()) {
            EXPECT_EQ(description, c.description);
        }
        // Only secondary rows are counted. A total of 21 matches the count in TaxonomyShape, which
        // shows the table covers every secondary.
        secondaries += c.secondary == INT64_MIN ? 0 : 1;
    }
    EXPECT_EQ(secondaries, 21u) << "the table above is the whole taxonomy";
    // The exact lengths, 490 and 356 characters, catch any change in the long descriptions whose
    // start alone is compared elsewhere.
    EXPECT_EQ(labels.at(3).secondary_labels.at(1).description.size(), 490u);
    EXPECT_EQ(labels.at(3).secondary_labels.at(2).description.size(), 356u);
}

// Two calls must give two separate objects with equal contents. Every primary and secondary is
// compared by id, and the sizes are asserted first so a missing entry stops the comparison before
// at() is reached.
TEST(Strings, TwoTablesAreEqualAndIndependent) {
    auto a = make_strings();
    auto b = make_strings();
    // Different addresses show that each call allocates its own table rather than returning a
    // shared one.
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
