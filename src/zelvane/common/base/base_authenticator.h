// A backend's login: owns the backend's name and reports whether it is logged in.
// Threads: `login` and `logout` are called on the GUI thread; `get_login_state` and `get_name` on any thread (the
// log-upload sink asks from whichever thread logs), so every login keeps its state safe to read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace spdlog {
class logger;
}
namespace YAML {
class Node;
}

namespace zelvane {

class BaseCredentials;

// Values of get_login_state.
enum LoginState : std::int32_t { LOGGED_OUT = 0, LOGGING_IN = 1, LOGIN_FAILED = 2, LOGGED_IN = 3 };

class BaseAuthenticator {
public:
    explicit BaseAuthenticator(std::string name) : name(std::move(name)) {}
    virtual ~BaseAuthenticator() = default;

    BaseAuthenticator(const BaseAuthenticator &) = delete;
    BaseAuthenticator &operator=(const BaseAuthenticator &) = delete;

    // Starts the login; `backend_node` is the backend's configuration entry.
    virtual void login(const BaseCredentials &credentials, const YAML::Node &backend_node) = 0;
    virtual void logout() = 0;
    // One of LoginState.
    virtual std::int32_t get_login_state() const = 0;

    const std::string &get_name() const { return name; }

protected:
    // The backend's name; never changed.
    const std::string name;
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace zelvane
