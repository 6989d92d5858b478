// The Explorer's start-up threads: plug-ins first, then the configured backends, one at a time.
#include "zelvane/client/app/backend_startup.h"

#include "zelvane/client/app/backend_registry.h"
#include "zelvane/client/app/unexpected_errors.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/client/backends/http_credentials.h"
#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/backends/local_credentials.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/plugin_factories.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/config/config.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <chrono>

namespace zelvane {

BackendStartup::BackendStartup(std::shared_ptr<spdlog::logger> logger_, BackendRegistry &registry_,
                               UnexpectedErrors &errors_, std::function<int()> public_login_declines_)
    : logger(std::move(logger_)), registry(registry_), errors(errors_),
      public_login_declines(std::move(public_login_declines_)) {}

BackendStartup::~BackendStartup() {
    stop();
}

void BackendStartup::start() {
    std::lock_guard lock(threads_mutex);
    plugin_thread = std::make_shared<std::thread>([this] { load_plugins(); });
}

void BackendStartup::close() {
    {
        std::lock_guard lock(closing_mutex);
        closing = true;
    }
    closing_changed.notify_all();
}

void BackendStartup::stop() {
    close();
    // The plug-in thread may still start a run, so it is joined first; after that no new run starts (the closing flag
    // refuses them), and the last one, cut short by that flag, can be joined.
    std::shared_ptr<std::thread> plugins;
    {
        std::lock_guard lock(threads_mutex);
        plugins = std::move(plugin_thread);
    }
    if (plugins && plugins->joinable()) {
        plugins->join();
    }
    std::shared_ptr<std::thread> init;
    {
        std::lock_guard lock(threads_mutex);
        init = std::move(init_thread);
    }
    if (init && init->joinable()) {
        init->join();
    }
}

void BackendStartup::load_plugins() {
    try {
        logger->debug("Loading plugins...");
        PluginFactories::instance().load_overlay_plugins();
    } catch (const std::exception &e) {
        errors.report("Loading plugins", e.what());
    }
    // The backends come up even when a plug-in could not be loaded.
    request_run();
}

void BackendStartup::request_settings_run() {
    start_run(true);
}

void BackendStartup::request_run() {
    start_run(false);
}

void BackendStartup::start_run(bool for_settings) {
    std::lock_guard lock(threads_mutex);
    if (closing) {
        return;
    }
    // Raised in the same hold of the lock that hands the request to a run, and lowered by a run's end in one too: a
    // run that ends just as the request comes either takes it over (init_again) or has lowered the flag before it is
    // raised, never after.
    if (for_settings) {
        settings_run = true;
    }
    if (init_running) {
        // The run in progress goes over the configuration once more at its end: the caller (maybe the GUI thread)
        // never waits for a run that may itself wait for the GUI (the public backend's login).
        init_again = true;
        return;
    }
    // The previous run has ended (init_running is false), so joining it here never waits.
    if (init_thread && init_thread->joinable()) {
        init_thread->join();
    }
    init_running = true;
    init_thread = std::make_shared<std::thread>([this] {
        for (;;) {
            try {
                init_backends();
            } catch (const std::exception &e) {
                errors.report("Initializing backends", e.what());
                // The start-up pane gives way to the main window, which shows the error.
                starting_up = false;
            }
            std::lock_guard run_lock(threads_mutex);
            if (!init_again || closing) {
                init_running = false;
                settings_run = false;
                return;
            }
            init_again = false;
        }
    });
}

namespace {

// Whether an enabled backend of the configuration lists nothing without the public backend's central hashes: a local
// one that checks hashes, or any HTTP one (whatever its hash checks say).
bool needs_public_backend(const ConfigStruct &config) {
    for (const auto &entry : config.server_local_backends) {
        if (entry.enable && entry.check_data_hash) {
            return true;
        }
    }
    for (const auto &entry : config.server_http_backends) {
        if (entry.enable) {
            return true;
        }
    }
    return false;
}

} // namespace

bool BackendStartup::trigger_zel_backend_if_need_check_hash() {
    // The record lock is taken (and released) first: the GUI thread holds it while the wizard takes the public
    // backend's mutex.
    auto snapshot = Config::snapshot();
    auto &slot = zel_backend();
    std::lock_guard lock(slot.mutex);
    if (slot.backend || !needs_public_backend(*snapshot)) {
        return false;
    }
    declines_before_request = public_login_declines();
    slot.start_public_backend.store(true);
    return true;
}

bool BackendStartup::wait_for_zel_backend() {
    awaiting_public_backend = true;
    bool window_open = true;
    while (!wait_for_public_backend(std::chrono::milliseconds(100), &closing)) {
        if (closing) {
            logger->info("Window closed, not waiting for zel backend init");
            window_open = false;
            break;
        }
        if (public_login_declines() != declines_before_request) {
            logger->info("No login to the Zelvane backend: the backends come up without it");
            break;
        }
        if (!needs_public_backend(*Config::snapshot())) {
            // The request may not have been taken yet: the login page would open for nothing.
            take_public_backend_request();
            logger->info("No enabled backend needs the Zelvane backend any more");
            break;
        }
    }
    awaiting_public_backend = false;
    return window_open;
}

void BackendStartup::init_backends() {
    logger->info("Initializing local backends");
    if (trigger_zel_backend_if_need_check_hash()) {
        if (!wait_for_zel_backend() || closing) {
            logger->info("Window closed, not initializing backends");
            return;
        }
    }
    // The lists are walked in a private copy: the settings window may edit the live record meanwhile.
    auto snapshot = Config::snapshot();
    init_local_backends(*snapshot);
    if (closing) {
        return;
    }
    logger->info("Initializing http backends");
    init_http_backends(*snapshot);
    if (closing) {
        return;
    }
    set_status("Initializing backends complete");
    logger->info("Initializing backends complete");
    starting_up = false;
}

void BackendStartup::init_local_backends(const ConfigStruct &snapshot) {
    for (const auto &entry : snapshot.server_local_backends) {
        if (!entry.enable || closing) {
            continue;
        }
        const std::string key = md5_hex(entry.name);
        if (registry.contains(key)) {
            logger->info("Local backend {} already initialized", entry.name);
            continue;
        }
        set_status(fmt::format("Initializing local backend {}...", entry.name));
        // One backend that cannot be brought up must not keep the others from starting.
        try {
            auto authenticator = std::make_shared<LocalAuthenticator>(entry.name);
            logger->info("Logging in to {}", entry.name);
            authenticator->login(LocalCredentials(), entry.to_yaml());
            auto backend = std::make_shared<LocalBackendClient>(authenticator, entry);
            logger->info("Adding backend {}", backend->get_name());
            // A backend that checks hashes cannot list anything without the public backend (offline, or not signed
            // in): it stays in its tab with the reason and what to do, as an HTTP backend does, and its entry stays
            // enabled for the next start.
            const bool keep_failed = entry.check_data_hash;
            const int state = query_and_register(backend, keep_failed);
            if (state == DONE || (state == FAILED && !keep_failed)) {
                const bool enable = state == DONE;
                Config::update([&](ConfigStruct &live) {
                    for (auto &item : live.server_local_backends) {
                        if (item.name == entry.name) {
                            item.enable = enable;
                        }
                    }
                });
            }
        } catch (const std::exception &e) {
            errors.report("Initializing local backend " + entry.name, e.what());
        }
    }
}

void BackendStartup::init_http_backends(const ConfigStruct &snapshot) {
    for (const auto &entry : snapshot.server_http_backends) {
        if (!entry.enable || closing) {
            continue;
        }
        const std::string name = entry.name;
        const std::string key = md5_hex(name);
        if (registry.contains(key)) {
            logger->info("HTTP backend {} already initialized", name);
            continue;
        }
        set_status(fmt::format("Initializing HTTP backend {}. Timeout {} seconds...", name, entry.timeout_ms / 1000));
        try {
            auto authenticator = std::make_shared<HttpAuthenticator>(name);
            authenticator->login(HttpCredentials(), entry.to_yaml());
            auto backend = std::make_shared<HttpBackendClient>(authenticator, entry);
            logger->info("Adding backend {}", backend->get_name());
            // A server that cannot be listed now (offline, or without the public backend) stays in its tab with the
            // reason, and the user chooses to retry, disable or remove it; its entry stays enabled for the next start.
            const int state = query_and_register(backend, true);
            if (state == DONE) {
                Config::update([&](ConfigStruct &live) {
                    for (auto &item : live.server_http_backends) {
                        if (item.name == name) {
                            item.enable = true;
                        }
                    }
                });
            }
        } catch (const std::exception &e) {
            errors.report("Initializing HTTP backend " + name, e.what());
        }
    }
}

int BackendStartup::query_and_register(const std::shared_ptr<BaseBackendClient> &backend, bool keep_failed) {
    backend->query_zlcs();
    int state = backend->get_query_state();
    while (state == RUNNING) {
        std::unique_lock lock(closing_mutex);
        if (closing_changed.wait_for(lock, std::chrono::milliseconds(1), [this] { return closing.load(); })) {
            // The window closed: the backend is dropped, and its destructor ends the query.
            backend->request_stop();
            return RUNNING;
        }
        lock.unlock();
        state = backend->get_query_state();
    }
    if (state == DONE || (state == FAILED && keep_failed)) {
        registry.add(backend, false);
    }
    return state;
}

void BackendStartup::set_status(const std::string &text) {
    std::lock_guard lock(status_mutex);
    status = text;
}

std::string BackendStartup::status_text() const {
    std::lock_guard lock(status_mutex);
    return status;
}

} // namespace zelvane
