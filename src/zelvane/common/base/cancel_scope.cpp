// The calling thread's cancel scopes, innermost first.
#include "zelvane/common/base/cancel_scope.h"

namespace zelvane {
namespace {

// Each thread has its own list head; scopes link outward through `outer`.
thread_local const CancelScope *innermost = nullptr;

} // namespace

CancelScope::CancelScope(const std::atomic<bool> &flag_) : flag(flag_), outer(innermost) {
    innermost = this;
}

CancelScope::~CancelScope() {
    // This restores the enclosing scope, which holds only when scopes end innermost first.
    innermost = outer;
}

bool cancel_requested() {
    for (const CancelScope *scope = innermost; scope != nullptr; scope = scope->outer) {
        if (scope->flag.load()) {
            return true;
        }
    }
    return false;
}

} // namespace zelvane
