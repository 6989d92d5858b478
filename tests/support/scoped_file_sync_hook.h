// The file-sync hook set for one test and unset however the test ends: a hook left behind would reach into the
// test's objects, gone by then, at the next sync of a later test.
#pragma once

#include "zelvane/common/base/safe_file.h"

#include <functional>
#include <utility>

namespace zelvane::test {

class ScopedFileSyncHook {
public:
    explicit ScopedFileSyncHook(std::function<void(const FileSyncNote &)> hook) { set_file_sync_hook(std::move(hook)); }
    ~ScopedFileSyncHook() { set_file_sync_hook({}); }
    ScopedFileSyncHook(const ScopedFileSyncHook &) = delete;
    ScopedFileSyncHook &operator=(const ScopedFileSyncHook &) = delete;
};

} // namespace zelvane::test
