// The Explorer's application object: its window and frame loop, drawing the registered backends, their popups and
// the open views; it owns the backend registry and the start-up threads that fill it.
#pragma once

#include "zelvane/client/app/backend_registry.h"
#include "zelvane/client/app/backend_startup.h"
#include "zelvane/client/app/client_windows.h"
#include "zelvane/client/app/portal_manager.h"
#include "zelvane/client/app/test_tone_device.h"
#include "zelvane/client/app/unexpected_errors.h"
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

// Threads: the GUI thread (the one that made the Client) constructs, destroys and draws; the start-up threads of
// BackendStartup register the configured backends. No caller holds the BackendRegistry's lock: every frame draws
// from a copy of its map. report_unexpected_error and the start-up getters on any thread. A Config must be installed.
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

    // The start-up threads (any thread).
    BackendStartup &startup_threads() { return startup; }
    bool is_awaiting_public_backend() const { return startup.is_awaiting_public_backend(); }
    bool is_starting_up() const { return startup.is_starting_up(); }
    std::string get_status_text() const { return startup.status_text(); }

    // Registers `backend` and starts its first query (see BackendRegistry::add).
    void add_backend(const std::shared_ptr<BaseBackendClient> &backend);
    // Stops, joins and forgets the backend registered under `key`; false when there is none.
    bool remove_backend(const std::string &key);
    // A copy of the registered backends.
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
    MouseState &mouse() { return mouse_state; }
    // Decides which of the main window's modal popups is open; the others wait for their turn.
    PopupQueue &popups() { return main_popups; }

private:
    void build_how_to();
    void show_startup();
    void guarded(const char *where, const std::function<void()> &draw);
    void show_unexpected_error();
    void show_backend_popups();
    // The buttons of a failed listing; "Remove" forgets the backend registered under `key`.
    void show_list_error(const std::string &key, const std::shared_ptr<BaseBackendClient> &backend);

    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<ProgramWindow> program_window;
    std::shared_ptr<ConfigStruct> config;

    BackendRegistry registry;
    PopupQueue main_popups;
    PortalManager portal_manager;

    std::shared_ptr<Eula> eula;
    AboutWindow about_window;
    YAML::Node how_to;
    std::unique_ptr<TestToneDevice> test_tone_device;
    std::unique_ptr<ClientWindows> client_windows;

    UnexpectedErrors errors;
    // After everything its threads reach; stopped first in the destructor.
    BackendStartup startup;

    std::set<std::string> failed_thumbnails;      // tags whose picture could not be uploaded (GUI thread)
    std::set<std::string> unanswered_list_errors; // backends whose failed listing awaits Retry/Disable/Remove (GUI)
    MouseState mouse_state;
};

} // namespace zelvane
