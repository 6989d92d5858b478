// Waiting in a test for what another thread brings about, where a fixed sleep would guess at how long it takes: the
// limit is generous, since only a fault runs into it, however slow or busy the machine is.
#pragma once

#include <chrono>
#include <functional>

namespace zelvane::test {

// Whether `condition` held within `limit`; asked every millisecond or so until it does.
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

} // namespace zelvane::test
