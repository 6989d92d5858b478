// The Explorer's settings window: language and look, the spectrogram's colours and direction, the audible range with
// its test tones, and the local and HTTP backend lists.
#pragma once

#include "zelvane/client/app/add_backend_wizard.h"
#include "zelvane/client/app/backend_registry.h"
#include "zelvane/common/config/local_data_removal.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class TestToneDevice;

// What the settings window needs of the application around it.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    // Every open view reads the configuration again (after a change was written).
    virtual void reload_portal_configs() = 0;
    // The collect ids of the open views whose backend is named `backend_name`.
    virtual std::vector<std::string> portals_of_backend(const std::string &backend_name) = 0;
    // Closes one view: its backend forgets the collection and the view is dropped.
    virtual void close_portal(const std::string &collect_id) = 0;
    // Starts bringing up the enabled backends not yet registered; must return at once, never waiting for a run in
    // progress (such a run may be waiting for a login that only this thread can show).
    virtual void start_init_backends() = 0;
    // True while such a run is in progress.
    virtual bool init_backends_busy() = 0;
    // Stops, joins and forgets the backend registered under `key` (md5_hex of its name); false when there is none.
    virtual bool remove_backend(const std::string &key) = 0;
    // A copy of the registered backends: a row shows the state its backend's tab shows.
    virtual BackendMap registered_backends() = 0;
};

// The colormap names, index = OpenCV colormap code (0 .. 21).
const std::array<const char *, 22> &colormap_names();
// The eight labels of the spectrogram direction, index = time_direction, with the icon font's arrows.
std::vector<std::string> time_direction_labels();

// GUI thread only. It edits the record only while it holds the configuration's record lock, so the start-up thread
// never reads a half-changed backend list, and the file is written from the record under that lock. Whatever takes
// other locks (the wizard registering a backend, closing views, removing a backend, starting a start-up run) runs
// after the record lock was released, so no lock order with the record lock arises.
class SettingsWindow {
public:
    SettingsWindow(SettingsHost &host, AddBackendWizard &wizard, TestToneDevice &tone);

    // The modal "Configuration" while `open` is set; its close button and "OK" clear it. A change made in a frame is
    // written to the configuration file at the end of that frame and handed to every open view.
    void show(bool &open);

    bool show_time_direction();
    bool show_audible_range();
    bool show_local_backends();
    bool show_http_backends();

    // The dialog state, for the program's lifetime.
    DeleteChoices &delete_choices() { return choices; }
    int dialog_row() const { return row; }
    bool delete_dialog_open() const { return delete_dialog; }
    bool remove_dialog_open() const { return remove_dialog; }
    bool reinitialising() const { return reinit_popup; }
    // The files the last "Remove" could not delete; empty when all went well.
    const std::vector<std::string> &delete_failures() const { return failures; }
    float audible_min() const { return audible_range_min; }
    float audible_max() const { return audible_range_max; }

private:
    // The widgets that edit the record; the caller holds the record lock.
    bool show_record_settings();
    void show_delete_dialog(bool &changed);
    void show_remove_dialog(bool &changed);
    void show_reinitialising_popup();
    void stop_tone();
    // The registered backend of a row, empty when there is none.
    std::shared_ptr<BaseBackendClient> registered(const std::string &name) const;
    // Its tab says "Disabled": the list-error popup's "Disable", or the settings, switched it off this session.
    static bool tab_disabled(const std::shared_ptr<BaseBackendClient> &backend);
    // Switches a registered backend on again and lists its collections anew.
    void enable_again(const std::shared_ptr<BaseBackendClient> &backend);
    // The backend of a local row that changed its hash checks is brought up again with the new setting.
    void restart_local_backend(const std::string &name);
    void test_button(const char *id, float frequency);

    SettingsHost &host;
    AddBackendWizard &wizard;
    TestToneDevice &tone;
    std::shared_ptr<spdlog::logger> logger;

    bool remembered = false; // the audible range is copied from the configuration on the first draw
    std::string tone_error;  // why the last Test could not play; empty once one plays
    float audible_range_min = 0.0f;
    float audible_range_max = 0.0f;
    DeleteChoices choices;
    int row = -1;
    bool delete_dialog = false;
    bool remove_dialog = false;
    bool reinit_popup = false;
    std::vector<std::string> failures;
    // Steps of this frame that take other locks, run once the record lock is released.
    std::vector<std::function<void()>> deferred;
    // This frame's registered backends, taken before the record lock.
    BackendMap backends;
};

} // namespace zelvane
