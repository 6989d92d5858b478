// The Explorer's settings window.
#include "zelvane/client/app/settings_window.h"

#include "zelvane/client/app/test_tone_device.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/request_state.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/info_windows.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace zelvane {

namespace {

// Icon-font code points (UTF-8).
constexpr const char *GLYPH_CHECK = "\xef\x80\x8c";       // U+F00C
constexpr const char *GLYPH_CROSS = "\xef\x80\x8d";       // U+F00D
constexpr const char *GLYPH_TRASH = "\xef\x87\xb8";       // U+F1F8
constexpr const char *GLYPH_LOCK = "\xef\x80\xa3";        // U+F023
constexpr const char *GLYPH_LOCK_OPEN = "\xef\x82\x9c";   // U+F09C
constexpr const char *GLYPH_ARROW_DOWN = "\xef\x81\xa3";  // U+F063
constexpr const char *GLYPH_ARROW_RIGHT = "\xef\x81\xa1"; // U+F061
constexpr const char *GLYPH_ARROW_UP = "\xef\x81\xa2";    // U+F062
constexpr const char *GLYPH_ARROW_LEFT = "\xef\x81\xa0";  // U+F060

// The minimum slider runs from AUDIBLE_LOWEST up to the current maximum less AUDIBLE_GAP, and the
// maximum slider from the current minimum plus AUDIBLE_GAP up to AUDIBLE_HIGHEST. With a maximum
// of 4000, for example, the minimum can be dragged up to 3000 at most.
constexpr float AUDIBLE_LOWEST = 5.0f;
constexpr float AUDIBLE_HIGHEST = 10000.0f;
constexpr float AUDIBLE_GAP = 1000.0f;

// The backend tables' columns follow their contents every frame (the window grows with them): a width kept from
// an earlier frame, or from the layout file, would cut names, folders, hosts and the delete button.
constexpr ImGuiTableColumnFlags FIT_CONTENT = ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize;

// A text that may be long (a name, a folder, a host), wrapped at `font_sizes` so that the window stays on the screen.
void wrapped_cell(const std::string &text, float font_sizes) {
    // The wrap position is measured from the cell's own left edge in units of the current font
    // height, so the column width follows the font size setting. At a 13-pixel font, 16 font sizes
    // wrap after about 208 pixels.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + font_sizes * ImGui::GetFontSize());
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
}

// RGBA colours for the status texts and the error lines of the two tables and the tone test.
const ImVec4 GREEN(0, 1, 0, 1);
const ImVec4 RED(1, 0, 0, 1);

} // namespace

// Built once, on the first call, as a function-local static, so the returned reference stays valid
// for the whole program. Callers clamp the configured index into 0 .. size-1 before indexing it.
const std::array<const char *, 22> &colormap_names() {
    static const std::array<const char *, 22> names = {"AUTUMN", "BONE",     "JET",     "WINTER",   "RAINBOW",
                                                       "OCEAN",  "SUMMER",   "SPRING",  "COOL",     "HSV",
                                                       "PINK",   "HOT",      "PARULA",  "MAGMA",    "INFERNO",
                                                       "PLASMA", "VIRIDIS",  "CIVIDIS", "TWILIGHT", "TWILIGHT_SHIFTED",
                                                       "TURBO",  "DEEPGREEN"};
    return names;
}

// Each label is numbered from 1 in the order of the pairs. The first pair gives "1. Time ", then
// GLYPH_ARROW_DOWN, ", Frequency ", then GLYPH_ARROW_RIGHT. The vector is rebuilt on every call,
// and show_time_direction calls it each frame.
std::vector<std::string> time_direction_labels() {
    // Time axis, then frequency axis, of each direction.
    const std::pair<const char *, const char *> arrows[] = {
        {GLYPH_ARROW_DOWN, GLYPH_ARROW_RIGHT}, {GLYPH_ARROW_RIGHT, GLYPH_ARROW_DOWN},
        {GLYPH_ARROW_UP, GLYPH_ARROW_RIGHT},   {GLYPH_ARROW_LEFT, GLYPH_ARROW_DOWN},
        {GLYPH_ARROW_DOWN, GLYPH_ARROW_LEFT},  {GLYPH_ARROW_RIGHT, GLYPH_ARROW_UP},
        {GLYPH_ARROW_UP, GLYPH_ARROW_LEFT},    {GLYPH_ARROW_LEFT, GLYPH_ARROW_UP}};
    std::vector<std::string> labels;
    for (size_t i = 0; i < std::size(arrows); ++i) {
        labels.push_back(fmt::format("{}. Time {}, Frequency {}", i + 1, arrows[i].first, arrows[i].second));
    }
    return labels;
}

SettingsWindow::SettingsWindow(SettingsHost &host, AddBackendWizard &wizard, TestToneDevice &tone)
    : host(host), wizard(wizard), tone(tone), logger(get_logger("Client")) {}

// The popup is re-opened every frame while `open` is set. When BeginPopupModal fails, nothing else
// is drawn, no deferred step runs and nothing is written.
void SettingsWindow::show(bool &open) {
    // The string table is held in a shared pointer for the frame, so the titles used to open and
    // begin the popup come from the same table even if the language changes inside this frame.
    auto config = Config::config_struct();
    const std::shared_ptr<const Strings> strings = config->strings;
    if (open) {
        ImGui::OpenPopup(strings->configuration_title.c_str());
    }
    // Kept centred: the window grows with its tables (a backend added meanwhile) and would leave the screen.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(strings->configuration_title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    bool changed = false;
    // registered() and tab_disabled() read this snapshot for the whole frame. A backend registered
    // after this call shows as unregistered until the next frame.
    backends = host.registered_backends();
    {
        // Edits of the record happen under its lock; what reaches other threads' locks waits until it is released.
        auto record_lock = Config::lock_record();
        changed = show_record_settings();
    }
    // Runs in the order the widgets queued the steps, and only after the record lock's scope has
    // ended. The list is cleared so that each step runs once.
    for (const auto &action : deferred) {
        action();
    }
    deferred.clear();
    if (noted_button(strings->add_backend_title.c_str())) {
        logger->debug("Add Backend");
        wizard.open_popup();
    }
    wizard.draw_popup();
    // Written only on a frame in which some widget reported a change. The open views reload after
    // the write, so they read the new values.
    if (changed) {
        Config::write_instance();
        host.reload_portal_configs();
    }
    // The title bar's close button clears `open` through the pointer given to BeginPopupModal, and
    // "OK" clears it here as well.
    if (noted_button(strings->ok_button.c_str())) {
        open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

bool SettingsWindow::show_record_settings() {
    auto config = Config::config_struct();
    const std::shared_ptr<const Strings> strings = config->strings;
    bool changed = show_language(*config, strings->language_label, logger);
    // Checkbox returns true only on the frame it is clicked, so `changed` marks one write per
    // click.
    if (ImGui::Checkbox(strings->enable_viewports_label.c_str(), &config->imgui_enable_viewports)) {
        changed = true; // this GUI library has no platform windows: the setting is kept for the next start
    }
    note_item_rect("viewports");
    // The style is switched at once, so the new look shows in this same frame.
    if (ImGui::Checkbox(strings->enable_dark_mode_label.c_str(), &config->imgui_enable_dark_mode)) {
        if (config->imgui_enable_dark_mode) {
            ImGui::StyleColorsDark();
        } else {
            ImGui::StyleColorsLight();
        }
        changed = true;
    }
    note_item_rect("dark mode");
    // The font size is limited to 8 .. 32 and is applied as a scale of 13. A size of 26, for
    // example, gives FontGlobalScale 2.0.
    if (ImGui::SliderFloat(strings->font_size_label.c_str(), &config->imgui_font_size, 8.0f, 32.0f, "%.1f")) {
        ImGui::GetIO().FontGlobalScale = config->imgui_font_size / 13.0f;
        changed = true;
    }
    const auto &maps = colormap_names();
    // A value out of range in the file is only clamped for display: 30 shows entry 21. The stored
    // value changes only when the user picks an entry.
    const int colormap = std::clamp(config->client_portal_colormap, 0, static_cast<int>(maps.size()) - 1);
    if (ImGui::BeginCombo(strings->colormap_label.c_str(), maps[static_cast<size_t>(colormap)])) {
        for (int i = 0; i < static_cast<int>(maps.size()); ++i) {
            if (ImGui::Selectable(maps[static_cast<size_t>(i)], i == colormap)) {
                config->client_portal_colormap = i;
                logger->info("Colormap set to {}", i);
                changed = true;
            }
            note_item_rect(maps[static_cast<size_t>(i)]);
        }
        ImGui::EndCombo();
    }
    note_item_rect("colormap");
    // `|=` draws every section whatever the earlier result was. An `||` would skip drawing the
    // later sections on the frame something above changed.
    changed |= show_time_direction();
    changed |= show_audible_range();
    changed |= show_local_backends();
    changed |= show_http_backends();
    return changed;
}

bool SettingsWindow::show_time_direction() {
    auto config = Config::config_struct();
    const std::vector<std::string> labels = time_direction_labels();
    // Clamped like the colormap, so an out-of-range value in the file shows the nearest label
    // without being rewritten.
    const int current = std::clamp(config->client_portal_time_direction, 0, static_cast<int>(labels.size()) - 1);
    bool changed = false;
    if (ImGui::BeginCombo(config->strings->spectrogram_direction_label.c_str(),
                          labels[static_cast<size_t>(current)].c_str())) {
        for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
            const bool selected = i == current;
            if (ImGui::Selectable(labels[static_cast<size_t>(i)].c_str(), selected)) {
                config->client_portal_time_direction = i;
                logger->info("Time direction set to {}", i);
                changed = true;
            }
            note_item_rect(fmt::format("direction {}", i));
            if (selected) {
                // Gives keyboard and gamepad focus to the current entry when the combo opens.
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    note_item_rect("direction");
    return changed;
}

void SettingsWindow::stop_tone() {
    if (tone.is_playing()) {
        tone.stop();
    }
}

// The id begins with "##", so both buttons show the same text while their ImGui ids differ. There
// is one tone device, so while any tone plays, both buttons read "stop" and either one stops it.
void SettingsWindow::test_button(const char *id, float frequency) {
    // Kept in a local: the table may be replaced (a language change) while the reference is used.
    const std::shared_ptr<const Strings> strings_held = Config::config_struct()->strings;
    const Strings &strings = *strings_held;
    // The text is chosen from the tone state before the click is handled, so after a start or a
    // stop the new text shows from the next frame.
    const std::string label = fmt::format("{}{}", tone.is_playing() ? strings.stop_button : strings.test_button, id);
    if (noted_button(label.c_str())) {
        if (tone.is_playing()) {
            tone.stop();
            tone_error.clear();
        } else if (tone.start(frequency)) {
            tone_error.clear();
        } else {
            // Without a playback device the button would do nothing at all: say why instead.
            tone_error = tone.error().empty() ? std::string("the audio playback device could not be opened")
                                              : tone.error();
            logger->warn("Cannot play the test tone: {}", tone_error);
        }
    }
    note_item_rect(std::string("test") + id);
}

// After the first draw the window's own copies drive the sliders. The configuration is written
// only when a slider moves.
bool SettingsWindow::show_audible_range() {
    auto config = Config::config_struct();
    if (!remembered) {
        audible_range_min = config->client_portal_audible_range_min;
        audible_range_max = config->client_portal_audible_range_max;
        remembered = true;
    }
    const Strings &strings = *config->strings;
    bool changed = false;
    if (ImGui::SliderFloat(strings.min_audible_frequency_label.c_str(), &audible_range_min, AUDIBLE_LOWEST,
                           audible_range_max - AUDIBLE_GAP, "%.1f", ImGuiSliderFlags_Logarithmic)) {
        config->client_portal_audible_range_min = audible_range_min;
        logger->info("Audible range min set to {}", audible_range_min);
        changed = true;
        // A playing tone was started at the old frequency; stopping it returns the button to its
        // test text for the new value.
        stop_tone();
    }
    note_item_rect("audible min");
    ImGui::SameLine();
    // The frequency is read from the configuration, which the slider above has just updated when
    // it moved.
    test_button("##min", config->client_portal_audible_range_min);
    if (ImGui::SliderFloat(strings.max_audible_frequency_label.c_str(), &audible_range_max,
                           audible_range_min + AUDIBLE_GAP, AUDIBLE_HIGHEST, "%.1f", ImGuiSliderFlags_Logarithmic)) {
        config->client_portal_audible_range_max = audible_range_max;
        logger->info("Audible range max set to {}", audible_range_max);
        changed = true;
        stop_tone();
    }
    note_item_rect("audible max");
    ImGui::SameLine();
    test_button("##max", config->client_portal_audible_range_max);
    // One error line under both sliders, cleared by the next successful start or by a stop.
    if (!tone_error.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, RED);
        ImGui::TextWrapped("Cannot play: %s", tone_error.c_str());
        ImGui::PopStyleColor();
        note_item_rect("cannot play tone");
    }
    return changed;
}

bool SettingsWindow::show_local_backends() {
    auto config = Config::config_struct();
    const Strings &strings = *config->strings;
    bool changed = false;
    ImGui::TextUnformatted(strings.local_backends_title.c_str());
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
    if (ImGui::BeginTable("##local_backends", 6, flags)) {
        for (const char *column : {"Status", "Name", "Data Directory", "Used", "Hash Checks", ""}) {
            ImGui::TableSetupColumn(column, FIT_CONTENT);
        }
        ImGui::TableHeadersRow();
        auto &entries = config->server_local_backends;
        for (size_t i = 0; i < entries.size(); ++i) {
            LocalBackendConfig &entry = entries[i];
            // Each row's widgets get the row index as an id prefix, so the same labels (such as
            // "##hash_checks") in different rows stay distinct widgets.
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            // Matched by md5_hex of the row's name against this frame's snapshot; null when no
            // backend of that name is registered.
            const auto backend = registered(entry.name);
            // A row has three states: a disabled entry (red text), a registered backend switched
            // off in its tab (a red button that enables it again), or available (green text).
            if (!entry.enable) {
                ImGui::TextColored(RED, "%s %s", GLYPH_CROSS, strings.missing_text.c_str());
            } else if (tab_disabled(backend)) {
                // Switched off in its list-error popup: shown as its tab shows it, and undone here.
                ImGui::PushStyleColor(ImGuiCol_Button, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.6f, 0.6f)));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.75f, 0.75f)));
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.9f, 0.9f)));
                if (ImGui::Button(fmt::format("{} {}", GLYPH_CROSS, strings.disabled_text).c_str())) {
                    // The lambda holds its own reference to the backend, so the backend lives
                    // until the step has run after the record lock is released.
                    deferred.push_back([this, backend] { enable_again(backend); });
                }
                ImGui::PopStyleColor(3);
            } else {
                ImGui::TextColored(GREEN, "%s %s", GLYPH_CHECK, strings.available_text.c_str());
            }
            note_item_rect(fmt::format("local status {}", i));
            ImGui::TableNextColumn();
            wrapped_cell(entry.name, 16.0f);
            note_item_rect(fmt::format("local name {}", i));
            ImGui::TableNextColumn();
            wrapped_cell(entry.data_directory, 32.0f);
            note_item_rect(fmt::format("local directory {}", i));
            ImGui::TableNextColumn();
            // Bytes shown as decimal gigabytes: 2,500,000,000 bytes reads "2.50 GB".
            ImGui::Text("%.2f GB", static_cast<double>(entry.used_bytes) / 1e9);
            note_item_rect(fmt::format("local used {}", i));
            ImGui::TableNextColumn();
            // Hash checks need the public backend: offline, turning them off lists the directory without it.
            if (ImGui::Checkbox("##hash_checks", &entry.check_data_hash)) {
                logger->info("Hash checks of {} set to {}", entry.name, entry.check_data_hash);
                changed = true;
                // Only an enabled entry is restarted; a disabled one keeps the new setting for the
                // next start. The reinitialising popup is raised for the restart.
                if (entry.enable) {
                    // The name is copied into the lambda because the entry may be erased, or the
                    // vector reallocated, before the step runs.
                    deferred.push_back([this, name = entry.name] { restart_local_backend(name); });
                    reinit_popup = true;
                }
            }
            note_item_rect(fmt::format("local hash checks {}", i));
            ImGui::TableNextColumn();
            const std::string trash = fmt::format("{}##{}", GLYPH_TRASH, i);
            if (ImGui::Button(trash.c_str())) {
                logger->debug("Remove backend {}", i);
                // The row index is what both dialogs read; earlier failures are cleared so they
                // are not shown for another row.
                row = static_cast<int>(i);
                failures.clear();
                delete_dialog = true;
            }
            note_item_rect(fmt::format("remove local {}", i));
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // Drawn inside the record lock, because the caller of this method holds it; the removal below
    // edits the list under that lock.
    show_delete_dialog(changed);
    return changed;
}

std::shared_ptr<BaseBackendClient> SettingsWindow::registered(const std::string &name) const {
    const auto found = backends.find(md5_hex(name));
    return found == backends.end() ? nullptr : found->second;
}

// True only for a registered backend that is neither querying nor failed and whose enable flag is
// off. A missing backend, a running query or a failed query never reads as tab-disabled.
bool SettingsWindow::tab_disabled(const std::shared_ptr<BaseBackendClient> &backend) {
    if (!backend) {
        return false;
    }
    const int query = backend->get_query_state();
    return query != RUNNING && query != FAILED && !backend->is_enabled();
}

void SettingsWindow::enable_again(const std::shared_ptr<BaseBackendClient> &backend) {
    logger->info("Enabling backend {} again", backend->get_name());
    // Enabling comes before the new listing, so the query runs for a backend marked enabled.
    backend->set_enabled(true);
    backend->query_zlcs();
}

void SettingsWindow::restart_local_backend(const std::string &name) {
    // Its collections were checked (or not) under the old setting: its views close, and a new backend lists them.
    for (const std::string &collect_id : host.portals_of_backend(name)) {
        host.close_portal(collect_id);
    }
    host.remove_backend(md5_hex(name));
    host.start_init_backends();
}

void SettingsWindow::show_delete_dialog(bool &changed) {
    if (delete_dialog) {
        ImGui::OpenPopup("Delete Data Directory?");
    }
    if (!ImGui::BeginPopupModal("Delete Data Directory?", &delete_dialog, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    auto config = Config::config_struct();
    auto &entries = config->server_local_backends;
    // A row from an earlier frame may no longer index the list; the dialog then closes itself and
    // ends the popup it began.
    if (row < 0 || static_cast<size_t>(row) >= entries.size()) {
        // The list changed under the dialog: there is nothing left to remove.
        delete_dialog = false;
        row = -1;
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    const LocalBackendConfig &entry = entries[static_cast<size_t>(row)];
    if (entry.enable) {
        ImGui::TextUnformatted(entry.data_directory.c_str());
        ImGui::TextUnformatted("Do you want to delete any data files associated with this backend?");
        ImGui::Checkbox(fmt::format("Delete Download {:.1f} GB of Download Files?", entry.download_bytes / 1e9).c_str(),
                        &choices.downloads);
        note_item_rect("delete downloads");
        ImGui::Checkbox(fmt::format("Delete {:.1f} GB of Public Files?", entry.public_bytes / 1e9).c_str(),
                        &choices.public_files);
        note_item_rect("delete public");
        ImGui::Checkbox(fmt::format("Delete {:.1f} GB of Prep Files?", entry.prep_bytes / 1e9).c_str(), &choices.prep);
        note_item_rect("delete prep");
        ImGui::Checkbox(fmt::format("Delete {:.1f} MB of Tag Files?", entry.tag_bytes / 1e6).c_str(), &choices.tags);
        note_item_rect("delete tags");
    } else {
        ImGui::TextUnformatted("This backend is missing (was this an external hard drive?). You can remove it from "
                               "your config, but if there were associated files, there's no way for this app to "
                               "delete them right now.");
    }
    if (!failures.empty()) {
        ImGui::TextColored(RED, "%zu file(s) could not be deleted, the backend was kept. First: %s", failures.size(),
                           failures.front().c_str());
    }
    ImGui::Separator();
    if (noted_button("Remove")) {
        // A missing directory has nothing to delete: its inventory is empty.
        failures = delete_local_data(entry, entry.enable ? choices : DeleteChoices{}, logger);
        if (failures.empty()) {
            entries.erase(entries.begin() + row);
            changed = true;
            delete_dialog = false;
            int &current = config->server_current_local_backend;
            // Rows above the current backend shift it up by one. With four entries, current 3 and
            // row 1 removed, current becomes 2. An emptied list clamps to 0.
            if (row < current) {
                --current;
            }
            // The Engine's data directory was the last row: the one above it takes its place, so that the index
            // still names an entry when the file is read again.
            current = std::clamp(current, 0, std::max(0, static_cast<int>(entries.size()) - 1));
            row = -1;
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::SameLine();
    // Cancel clears the row and the failures. The checkbox choices are kept for the next time the
    // dialog opens.
    if (noted_button("Cancel##delete")) {
        delete_dialog = false;
        row = -1;
        failures.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

bool SettingsWindow::show_http_backends() {
    auto config = Config::config_struct();
    const Strings &strings = *config->strings;
    bool changed = false;
    ImGui::TextUnformatted(strings.http_backends_title.c_str());
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
    if (ImGui::BeginTable("##http_backends", 5, flags)) {
        for (const char *column : {"Status", "Protocol", "Host", "Port", ""}) {
            ImGui::TableSetupColumn(column, FIT_CONTENT);
        }
        ImGui::TableHeadersRow();
        auto &entries = config->server_http_backends;
        for (size_t i = 0; i < entries.size(); ++i) {
            HttpBackendConfig &entry = entries[i];
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            // The row and the backend's tab show one state: a backend switched off in its list-error popup reads
            // "Disabled" here too, and either switch is undone here.
            const auto backend = registered(entry.name);
            // Green "Enabled" only when the entry is enabled and its tab does not read disabled.
            // Every other case, the entry being off or the tab switched off, falls to the red
            // button below.
            if (entry.enable && !tab_disabled(backend)) {
                const ImVec4 colour = static_cast<ImVec4>(ImColor::HSV(0.4f, 0.6f, 0.6f));
                ImGui::PushStyleColor(ImGuiCol_Button, colour);
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour);
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour);
                if (ImGui::Button(fmt::format("{} {}", GLYPH_CHECK, strings.enabled_text).c_str())) {
                    // The entry is switched off under the record lock at once. The registered
                    // backend is switched off later, in the deferred step; a failed query is also
                    // marked done there.
                    entry.enable = false;
                    changed = true;
                    if (backend) {
                        deferred.push_back([backend] {
                            backend->set_enabled(false);
                            if (backend->get_query_state() == FAILED) {
                                backend->mark_query_done();
                            }
                        });
                    }
                }
            } else {
                ImGui::PushStyleColor(ImGuiCol_Button, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.6f, 0.6f)));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.75f, 0.75f)));
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.9f, 0.9f)));
                if (ImGui::Button(fmt::format("{} {}", GLYPH_CROSS, strings.disabled_text).c_str())) {
                    entry.enable = true;
                    changed = true;
                    if (backend) {
                        // A registered backend is enabled again and relisted. An unregistered one
                        // is brought up by a start-up run, with the reinitialising popup shown.
                        deferred.push_back([this, backend] { enable_again(backend); });
                    } else {
                        deferred.push_back([this] { host.start_init_backends(); });
                        reinit_popup = true;
                    }
                }
            }
            // Both branches push exactly three colours, so one pop serves either.
            ImGui::PopStyleColor(3);
            note_item_rect(fmt::format("http status {}", i));
            ImGui::TableNextColumn();
            if (entry.ssl_enable) {
                ImGui::Text("%s HTTPS", GLYPH_LOCK);
            } else {
                ImGui::Text("%s HTTP", GLYPH_LOCK_OPEN);
                // The tooltip is tied to the HTTP text item just drawn.
                if (ImGui::IsItemHovered()) {
                    ImGui::SetTooltip("This connection is not secure.");
                }
            }
            note_item_rect(fmt::format("http protocol {}", i));
            ImGui::TableNextColumn();
            wrapped_cell(entry.host, 24.0f);
            note_item_rect(fmt::format("http host {}", i));
            ImGui::TableNextColumn();
            ImGui::Text("%d", entry.port);
            note_item_rect(fmt::format("http port {}", i));
            ImGui::TableNextColumn();
            // The same glyph label in every row stays unique because of the row id pushed above.
            if (ImGui::Button(GLYPH_TRASH)) {
                logger->debug("Remove backend {}", i);
                row = static_cast<int>(i);
                remove_dialog = true;
            }
            note_item_rect(fmt::format("remove http {}", i));
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // Drawn after both tables, so a flag raised by either table this frame is seen here.
    show_reinitialising_popup();
    show_remove_dialog(changed);
    return changed;
}

void SettingsWindow::show_reinitialising_popup() {
    // The flag is cleared on any frame the host reports no start-up run in progress, and the modal
    // closes on that frame.
    if (reinit_popup && !host.init_backends_busy()) {
        reinit_popup = false;
    }
    if (reinit_popup) {
        ImGui::OpenPopup("Initializing Backends...");
    }
    // No close button is given, so the user cannot dismiss the popup while a run is reported busy.
    if (ImGui::BeginPopupModal("Initializing Backends...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text("%c Initializing backends...", spinner_char());
        if (!reinit_popup) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

void SettingsWindow::show_remove_dialog(bool &changed) {
    if (remove_dialog) {
        ImGui::OpenPopup("Remove HTTP Backend?");
    }
    if (!ImGui::BeginPopupModal("Remove HTTP Backend?", &remove_dialog, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    auto config = Config::config_struct();
    auto &entries = config->server_http_backends;
    if (row < 0 || static_cast<size_t>(row) >= entries.size()) {
        remove_dialog = false;
        row = -1;
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    // The name is copied because the entry is erased below, before the deferred step uses it.
    const std::string name = entries[static_cast<size_t>(row)].name;
    // Queried every frame the dialog is open, so the list follows views opened or closed
    // meanwhile. The list is also captured by value for the deferred close.
    const std::vector<std::string> portals = host.portals_of_backend(name);
    if (!portals.empty()) {
        ImGui::TextUnformatted("The following spectral portals are using this backend:");
        for (const std::string &collect_id : portals) {
            ImGui::TextUnformatted(collect_id.c_str());
        }
        ImGui::TextUnformatted("If you remove this backend, the associated spectral portals will be removed as well.");
    } else {
        ImGui::TextUnformatted(
            "This backend is not being used by any spectral portals. It will just be removed from your config.");
    }
    ImGui::Separator();
    if (noted_button("Remove##http")) {
        // The registry key is computed before the erase, from the copied name.
        const std::string key = md5_hex(name);
        entries.erase(entries.begin() + row);
        changed = true;
        remove_dialog = false;
        // Closing the views and removing the backend run after the record lock is released. The
        // config entry is erased now, whether or not a backend is registered under the key.
        deferred.push_back([this, portals, key] {
            for (const std::string &collect_id : portals) {
                host.close_portal(collect_id);
            }
            if (host.remove_backend(key)) {
                logger->debug("Removing backend {}", key);
            } else {
                logger->debug("Backend {} not found, cannot remove it from backends", key);
            }
        });
        row = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (noted_button("Cancel##http")) {
        remove_dialog = false;
        row = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace zelvane
