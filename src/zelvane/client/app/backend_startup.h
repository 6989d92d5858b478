// The Explorer's start-up threads: the `LoadPlugins` thread loads the overlay plug-ins and then starts an
// `InitBackends` run, which brings up the public backend when an enabled backend needs it, then logs in to and
// queries the enabled local and HTTP backends of the configuration and registers those that answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

class BackendRegistry;
class BaseBackendClient;
class UnexpectedErrors;
struct ConfigStruct;

// Threads: the GUI thread constructs, starts, closes and destroys it; request_run and the getters on any thread.
// One backend that cannot be brought up is reported to `errors` and keeps no other from starting. A run never makes
// its caller wait: a run requested while one is in progress makes that one go over the configuration once more. After
// close no run starts, and the waits of a running one end; stop joins the plug-in thread first (it starts runs),
// then the last run.
class BackendStartup {
public:
    // `public_login_declines` counts the user's declined logins to the public backend (the wizard's count); the
    // registry, the errors and that function outlive this.
    BackendStartup(std::shared_ptr<spdlog::logger> logger, BackendRegistry &registry, UnexpectedErrors &errors,
                   std::function<int()> public_login_declines);
    // stop().
    ~BackendStartup();
    BackendStartup(const BackendStartup &) = delete;
    BackendStartup &operator=(const BackendStartup &) = delete;

    // Starts the `LoadPlugins` thread.
    void start();
    // The window closed: the threads' waits end and no new run starts.
    void close();
    // close(), then joins the plug-in thread and the last run; idempotent.
    void stop();

    // Starts another `InitBackends` run without waiting for a running one.
    void request_run();
    // What the settings window's request does: raised first, so that the window waits for the run it asked for
    // (lowered when a run ends), then request_run.
    void request_settings_run();
    bool settings_run_pending() const { return settings_run.load(); }

    bool is_starting_up() const { return starting_up.load(); }
    bool is_awaiting_public_backend() const { return awaiting_public_backend.load(); }
    std::string status_text() const;

private:
    // request_run, raising the settings window's flag (with `for_settings`) under the same lock.
    void start_run(bool for_settings);
    void load_plugins();
    void init_backends();
    // Asks for the public backend when an enabled backend needs its central hashes and it is not there yet.
    bool trigger_zel_backend_if_need_check_hash();
    // Waits until the public backend is there, its login page was left without a login (cancelled, or failed and
    // dismissed: offline, the other backends come up without it), or no enabled backend needs it any more (the user
    // disabled them meanwhile). False only when the window closed first.
    bool wait_for_zel_backend();
    void init_local_backends(const ConfigStruct &snapshot);
    void init_http_backends(const ConfigStruct &snapshot);
    // Waits for the first query of a new backend; registers it when it answered. Returns its final state.
    // With `keep_failed`, a backend whose query failed is registered too, so that its tab and popup say why.
    int query_and_register(const std::shared_ptr<BaseBackendClient> &backend, bool keep_failed = false);
    void set_status(const std::string &text);

    const std::shared_ptr<spdlog::logger> logger;
    BackendRegistry &registry;
    UnexpectedErrors &errors;
    const std::function<int()> public_login_declines;

    // Guards the thread members: the plug-in thread and the settings window both start runs.
    std::mutex threads_mutex;
    std::shared_ptr<std::thread> plugin_thread;
    std::shared_ptr<std::thread> init_thread;
    bool init_running = false; // under threads_mutex
    bool init_again = false;   // under threads_mutex
    std::atomic<bool> starting_up{true};
    std::atomic<bool> awaiting_public_backend{false};
    std::atomic<bool> settings_run{false}; // written under threads_mutex
    int declines_before_request = 0;       // the declined public logins when the last request was raised

    // Set when the window closes (or the Client goes); ends the threads' waits.
    std::atomic<bool> closing{false};
    std::mutex closing_mutex;
    std::condition_variable closing_changed;

    mutable std::mutex status_mutex;
    std::string status;
};

} // namespace zelvane
