// Work that waits on something outside the program (a network transfer) gives up once the thread's owner is closing.
#pragma once

#include <atomic>

namespace zelvane {

// Marks the calling thread, for the scope's life, as working for an owner that raises `flag` when it closes. Code
// deep below (a cloud call made for another backend, a transfer of the cloud layer) asks cancel_requested() and
// ends early, so that the owner's join never waits for a server. Scopes nest: any raised flag of the thread's
// scopes counts. The flag outlives the scope; a scope is made and destroyed on one thread, innermost first.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool> &flag);
    ~CancelScope();

    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    friend bool cancel_requested();

    const std::atomic<bool> &flag;
    const CancelScope *const outer;
};

// Whether a flag of one of the calling thread's scopes is raised; false outside any scope.
bool cancel_requested();

} // namespace zelvane
