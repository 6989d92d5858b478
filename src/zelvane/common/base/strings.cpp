// The English text table and the tag-label taxonomy.
#include "zelvane/common/base/strings.h"

namespace zelvane {
namespace {

// These shared entries are copied into the tables below. Every real category offers them as
// secondary ids -1 and 0, and the two catch-all primaries use NOT_APPLICABLE as their only
// secondary.
const TagLabel OTHER{"Other", "If you know what this is, but it's not an option above, choose this"};
const TagLabel DONT_KNOW{"I don't know", "If you're not sure what this is, choose this option."};
const TagLabel NOT_APPLICABLE{"---", "Not applicable"};

std::map<std::int64_t, PrimaryTagLabel> make_tag_labels() {
    std::map<std::int64_t, PrimaryTagLabel> labels;
    // The two catch-all primaries admit only secondary id 0, so a pair such as (-1, 1) or (0, -1)
    // fails is_valid_label_pair.
    labels[-1] = {OTHER.name, OTHER.description, {{0, NOT_APPLICABLE}}};
    labels[0] = {DONT_KNOW.name, DONT_KNOW.description, {{0, NOT_APPLICABLE}}};
    // Interference accepts secondary ids -1 to 4, and each positive id pairs a name with a short
    // list of examples as its description.
    labels[1] = {"Interference",
                 "Man-made interference, such as cell phone, satellite, or microwave oven signals",
                 {{-1, OTHER},
                  {0, DONT_KNOW},
                  {1, {"Earth-based communication", "e.g. cell phone, TV, radio, etc"}},
                  {2, {"Earth-based radar", "e.g. weather radar, air traffic control radar, etc"}},
                  {3, {"Man-made satellite/spacecraft communication", "e.g. satellite phone, satellite TV, etc"}},
                  {4, {"Man-made unintentional interference", "e.g. microwave oven, spark plugs, etc"}}}};
    // Receiver Artifact has a single specific secondary, so its valid secondary ids are -1, 0 and
    // 1.
    labels[2] = {
        "Receiver Artifact",
        "e.g. signal/effects caused by the receiver, not a transmitter",
        {{-1, OTHER},
         {0, DONT_KNOW},
         {1, {"Local Oscillator Spur", "A spike in the middle of a channel, usually caused by the local oscillator"}}}};
    // The specific entries here carry full explanatory paragraphs as descriptions rather than
    // short example lists.
    labels[3] = {
        "Astrophysical",
        "e.g. pulsar, fast radio burst, etc",
        {{-1, OTHER},
         {0, DONT_KNOW},
         {1,
          {"Pulsar",
           "A pulsar is a rotating neutron star that emits a beam of electromagnetic radiation from its magnetic "
           "poles. As the star spins, the beam sweeps across the Earth like the light of a lighthouse, and the "
           "telescope records a short pulse once per rotation. Periods range from about a millisecond to a few "
           "seconds. Because lower frequencies arrive later after crossing the interstellar plasma, each pulse "
           "appears in a spectrogram as a short repeating streak that sweeps from high to low frequency."}},
         {2,
          {"Fast Radio Burst",
           "A fast radio burst (FRB) is a transient radio pulse lasting a few milliseconds or less, coming from "
           "far outside our galaxy. Most are seen only once, though some sources repeat. Like pulsar pulses, a "
           "burst is dispersed by the plasma it crosses, so in a spectrogram it shows as one clear streak that "
           "arrives first at high frequencies and later at lower ones."}}}};
    // SETI Candidate has the highest primary id, so the valid primary ids run from -1 to 4 with no
    // gaps.
    labels[4] = {
        "SETI Candidate",
        "e.g. Wow! Signal, or other extra-terrestrial technosignature candidate",
        {{-1, OTHER},
         {0, DONT_KNOW},
         {1,
          {"Beacon-like", "A beacon is an intentionally transmitted signal that is meant to be very easy to detect. "
                          "The Arecibo message could be thought of as a beacon."}},
         {2, {"Communications-like", "A signal for communication purposes that we happened to intercept."}},
         {3, {"Radar-like", "A signal to sense an environment, such as radar or lidar."}},
         {4,
          {"Non-intentional",
           "A signal that was not intentionally transmitted, but is the byproduct of some other process."}}}};
    // Returned by value and assigned once into Strings::tag_labels by make_strings.
    return labels;
}

} // namespace

// The returned pointer points into tag_labels, so it stays valid for as long as this Strings
// object lives. Lookups use find, never operator[], so a lookup cannot insert into the const
// table.
const PrimaryTagLabel *Strings::primary_label(std::int64_t primary_id) const {
    auto found = tag_labels.find(primary_id);
    return found == tag_labels.end() ? nullptr : &found->second;
}

// The lookup fails at the first missing level. An unknown primary gives nullptr without looking at
// the secondary id, and (2, 2) gives nullptr because Receiver Artifact only has -1, 0 and 1.
const TagLabel *Strings::secondary_label(std::int64_t primary_id, std::int64_t secondary_id) const {
    const PrimaryTagLabel *primary = primary_label(primary_id);
    if (primary == nullptr) {
        return nullptr;
    }
    auto found = primary->secondary_labels.find(secondary_id);
    return found == primary->secondary_labels.end() ? nullptr : &found->second;
}

// A pair is valid exactly when its secondary entry exists, so the table built by make_tag_labels
// is the whole rule: adding a map entry makes a new pair valid.
bool Strings::is_valid_label_pair(std::int64_t primary_id, std::int64_t secondary_id) const {
    return secondary_label(primary_id, secondary_id) != nullptr;
}

// Builds a mutable Strings and hands it out as a pointer to const, so holders cannot change it
// after this returns.
std::shared_ptr<const Strings> make_strings() {
    auto strings = std::make_shared<Strings>();
    Strings &s = *strings;
    s.explorer_title = "Zelvane Explorer";
    s.engine_title = "Zelvane Engine";
    s.collections_title = "Collections";
    s.tags_title = "Tags";
    s.portal_title = "Portal";
    s.add_symbol = "+";
    s.how_to_use_title = "How to use";
    s.about_title = "About";
    s.configuration_title = "Configuration";
    s.language_label = "Language";
    s.log_level_label = "Log Level";
    s.enable_viewports_label = "Enable Viewports (experimental)";
    s.enable_dark_mode_label = "Enable Dark Mode";
    s.font_size_label = "Font Size";
    s.colormap_label = "Colormap";
    s.spectrogram_direction_label = "Spectrogram Direction";
    s.min_audible_frequency_label = "Minimum Audible Frequency (Hz)";
    s.max_audible_frequency_label = "Maximum Audible Frequency (Hz)";
    s.test_button = "Test";
    s.stop_button = "Stop";
    s.get_started_button = "Let's get started!";
    s.local_backends_title = "Local Backends";
    s.http_backends_title = "HTTP Backends";
    s.available_text = "Available";
    s.missing_text = "Missing";
    s.enabled_text = "Enabled";
    s.disabled_text = "Disabled";
    s.memory_limit_method_label = "Memory Limit Method";
    s.memory_limit_label = "Memory Limit";
    s.min_disk_space_label = "Minimum Disk Space (GB)";
    s.iq_default_label = "Enable Raw Data Processing By Default";
    s.add_button = "Add";
    s.cancel_button = "Cancel";
    s.delete_button = "Delete";
    s.edit_button = "Edit";
    s.ok_button = "OK";
    s.next_button = "Next";
    s.save_button = "Save";
    s.save_as_button = "Save As";
    s.accept_button = "Accept";
    s.decline_button = "Decline";
    s.eula_title = "End User License Agreement";
    s.eula_prompt = "To continue, please accept the EULA detailed below.";
    s.add_backend_title = "Add Backend";
    s.add_new_backend_title = "Add New Backend";
    s.backend_login_title = "Backend Login";
    s.create_tag_title = "Create Tag";
    s.primary_label_caption = "Primary Label";
    s.secondary_label_caption = "Secondary Label";
    // The taxonomy is built anew for every table, so the pointers that primary_label and
    // secondary_label return belong to the table that gave them.
    s.tag_labels = make_tag_labels();
    s.listen_to_audio_text = "Lisen to Audio";
    // Each of these formats holds exactly one conversion; for example, bandwidth_format with 12.5
    // prints "Bandwidth: 12.500000 MHz".
    s.bandwidth_format = "Bandwidth: %0.6f MHz";
    s.center_freq_format = "Center Freq: %0.2f MHz";
    s.duration_format = "Duration: %0.2f s";
    s.center_time_format = "Center Time: %Y-%m-%d %H:%M:%S";
    s.min_power_format = "Min Power: %0.2f dB";
    s.max_power_format = "Max Power: %0.2f dB";
    return strings;
}

} // namespace zelvane
