// The user-interface texts both programs show, and the taxonomy of labels a tag can carry.
// Threads: `make_strings` may be called from any thread; the table it returns is read-only, so any thread reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace zelvane {

struct TagLabel {
    std::string name;
    std::string description;
};

struct PrimaryTagLabel {
    std::string name;
    std::string description;
    std::map<std::int64_t, TagLabel> secondary_labels;
};

// Built once per configuration record and never changed afterwards, so holders of the shared pointer read it
// without a lock. English only.
struct Strings {
    std::string explorer_title;
    std::string engine_title;
    std::string collections_title;
    std::string tags_title;
    std::string portal_title;
    std::string add_symbol;
    std::string how_to_use_title;
    std::string about_title;
    std::string configuration_title;
    std::string language_label;
    std::string log_level_label;
    std::string enable_viewports_label;
    std::string enable_dark_mode_label;
    std::string font_size_label;
    std::string colormap_label;
    std::string spectrogram_direction_label;
    std::string min_audible_frequency_label;
    std::string max_audible_frequency_label;
    std::string test_button;
    std::string stop_button;
    std::string get_started_button;
    std::string local_backends_title;
    std::string http_backends_title;
    std::string available_text;
    std::string missing_text;
    std::string enabled_text;
    std::string disabled_text;
    std::string memory_limit_method_label;
    std::string memory_limit_label;
    std::string min_disk_space_label;
    std::string iq_default_label;
    std::string add_button;
    std::string cancel_button;
    std::string delete_button;
    std::string edit_button;
    std::string ok_button;
    std::string next_button;
    std::string save_button;
    std::string save_as_button;
    std::string accept_button;
    std::string decline_button;
    std::string eula_title;
    std::string eula_prompt;
    std::string add_backend_title;
    std::string add_new_backend_title;
    std::string backend_login_title;
    std::string create_tag_title;
    std::string primary_label_caption;
    std::string secondary_label_caption;

    // Primary label id -> label; ascending ids, so a walk meets -1 "Other" first.
    std::map<std::int64_t, PrimaryTagLabel> tag_labels;

    std::string listen_to_audio_text;
    // printf conversions of the view's double sliders; center_time_format holds strftime conversions.
    std::string bandwidth_format;
    std::string center_freq_format;
    std::string duration_format;
    std::string center_time_format;
    std::string min_power_format;
    std::string max_power_format;

    // A stored tag is accepted only when its primary id is a key of tag_labels and its secondary id a key of
    // that label's secondary_labels.
    bool is_valid_label_pair(std::int64_t primary_id, std::int64_t secondary_id) const;

    // The labels behind the ids; nullptr for an id (or pair) outside the taxonomy.
    const PrimaryTagLabel *primary_label(std::int64_t primary_id) const;
    const TagLabel *secondary_label(std::int64_t primary_id, std::int64_t secondary_id) const;
};

// A fresh table; the language setting is not consulted (English is the only language).
std::shared_ptr<const Strings> make_strings();

} // namespace zelvane
