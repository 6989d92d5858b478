// The Explorer's application object: its window and frame loop, the registered backends and open views, and the
// start-up threads that load the overlay plug-ins and bring the configured backends up.
#pragma once

#include "zelvane/client/app/backend_registry.h"
#include "zelvane/client/app/client_windows.h"
#include "zelvane/client/app/portal_manager.h"
#include "zelvane/client/app/test_tone_device.h"
#include "zelvane/common/gui/gui_shell.h"
#include "zelvane/common/gui/info_windows.h"
#include "zelvane/common/gui/popup_queue.h"
#include "zelvane_plugins/mouse_state.h"

#include "zelvane_plugins/portal_bounds.h"
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct GLFWwindow;

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class Eula;
class ProgramWindow;
struct ConfigStruct;

// Threads: the GUI thread (the one that made the Client) constructs, destroys and draws; the `LoadPlugins` thread
// loads the overlay plug-ins and then starts an `InitBackends` run, which logs in to and queries the enabled local
// and HTTP backends of the configuration and registers those that answer. Lock order: backend_mutex, then the
// portal map's mutex, then the public backend's mutex. A Config must be installed.
class Client {
public:
    // Opens the window ("Unable to setup imgui" without one), builds the how-to sections, opens the test-tone device
    // and starts the `LoadPlugins` thread. `cloud` names the account of the public backend's login page.
    explicit Client(CloudSettings cloud = {});
    // Ends the start-up threads (the plug-in thread first, since it starts the backend thread), then closes the views
    // and stops the backends, then takes the window down.
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Frames until the window is asked to close.
    void main_loop();
    // What one frame draws, for the loop and for tests that drive frames themselves.
    GuiShell::Hooks hooks();
    GLFWwindow *window() const;
    GuiShell &shell();
    void request_close();

    // Start-up threads.
    void load_plugins();
    void init_backends();
    bool trigger_zel_backend_if_need_check_hash();
    // Waits until the public backend is there, its login page was left without a login (cancelled, or failed and
    // dismissed: offline, the other backends come up without it), or no enabled backend needs it any more (the user
    // disabled them meanwhile). False only when the window closed first.
    bool wait_for_zel_backend();
    bool is_awaiting_public_backend() const { return awaiting_public_backend.load(); }
    // Starts another `InitBackends` run without waiting for a running one: a run in progress is asked to go over the
    // configuration once more at its end. Any thread.
    void request_init_backends();
    bool is_starting_up() const { return starting_up.load(); }
    std::string get_status_text() const;

    // Registers `backend` and starts its first query (see register_backend).
    void add_backend(const std::shared_ptr<BaseBackendClient> &backend);
    // Stops, joins and forgets the backend registered under `key`; false when there is none.
    bool remove_backend(const std::string &key);
    // A copy of the registered backends, taken under the map's lock.
    BackendMap backends_snapshot() const;

    // Content of one frame.
    void show_content();
    void show_windows();
    void show_main();
    void show_backend_tabs();
    void show_collections_table(const std::shared_ptr<BaseBackendClient> &backend);
    void show_tags_table(const std::shared_ptr<BaseBackendClient> &backend);
    void show_invalid_zlc();

    // Views: loaded collections become portal tabs in the right-hand column.
    void create_portal(const std::shared_ptr<BaseBackendClient> &backend);
    void show_portals();
    // True when a view of the collection is open; it is then asked to show `bounds`.
    bool retarget_portal(const std::string &collect_id, const zelvane_plugins::PortalBounds &bounds);
    PortalManager &portals() { return portal_manager; }

    // The texts of the errors that threads and frames caught since the user last dismissed them.
    std::string unexpected_error_text() const;
    void report_unexpected_error(const std::string &where, const std::string &what);

    const YAML::Node &how_to_sections() const { return how_to; }
    TestToneDevice &test_tone() { return *test_tone_device; }
    ClientWindows &windows() { return *client_windows; }
    AddBackendWizard &wizard() { return client_windows->wizard(); }
    std::mutex &backends_mutex() { return backend_mutex; }
    BackendMap &backends() { return backend_map; }
    MouseState &mouse() { return mouse_state; }
    // Decides which of the main window's modal popups is open; the others wait for their turn.
    PopupQueue &popups() { return main_popups; }

    // Raised by the settings window when it asks for a backend run; lowered when a run ends.
    std::atomic<bool> reinitializing_popup{false};

private:
    void build_how_to();
    void start_init_thread();
    void show_startup();
    void init_local_backends(const ConfigStruct &snapshot);
    void init_http_backends(const ConfigStruct &snapshot);
    // Waits for the first query of a new backend; registers it when it answered. Returns its final state.
    // With `keep_failed`, a backend whose query failed is registered too, so that its tab and popup say why.
    int query_and_register(const std::shared_ptr<BaseBackendClient> &backend, bool keep_failed = false);
    bool has_backend(const std::string &key) const;
    void set_status(const std::string &text);
    void guarded(const char *where, const std::function<void()> &draw);
    void show_unexpected_error();
    void show_backend_popups();
    // The buttons of a failed listing (backend_mutex held); "Remove" erases `current`.
    void show_list_error(BackendMap::iterator current, const std::shared_ptr<BaseBackendClient> &backend);

    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<ProgramWindow> program_window;
    std::shared_ptr<ConfigStruct> config;

    mutable std::mutex backend_mutex;
    BackendMap backend_map;
    PopupQueue main_popups;
    PortalManager portal_manager;

    std::shared_ptr<Eula> eula;
    AboutWindow about_window;
    YAML::Node how_to;
    std::unique_ptr<TestToneDevice> test_tone_device;
    std::unique_ptr<ClientWindows> client_windows;

    // Guards the thread members: the plug-in thread and the settings window both start backend runs.
    std::mutex threads_mutex;
    std::shared_ptr<std::thread> plugin_thread;
    std::atomic<bool> starting_up{true};
    std::shared_ptr<std::thread> init_thread;
    std::atomic<bool> awaiting_public_backend{false};
    int declines_before_request = 0; // the wizard's count of declined public logins when the last request was raised
    bool init_running = false;       // under threads_mutex
    bool init_again = false;         // under threads_mutex

    // Set when the window closes (or the Client goes); ends the start-up threads' waits.
    std::atomic<bool> closing{false};
    std::mutex closing_mutex;
    std::condition_variable closing_changed;

    mutable std::mutex status_mutex;
    std::string status_text;

    mutable std::mutex error_mutex;
    std::string error_text;

    std::set<std::string> failed_thumbnails;      // tags whose picture could not be uploaded (GUI thread)
    std::set<std::string> unanswered_list_errors; // backends whose failed listing awaits Retry/Disable/Remove (GUI)
    MouseState mouse_state;
};

} // namespace zelvane
