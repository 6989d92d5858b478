// The states of a backend's list refresh and of its collection load, as the GUI polls them.
// Threads: a backend's workers publish these values and the GUI thread reads them, through the backend's own
// atomics and locks; the values themselves are plain.
#pragma once

#include <cstdint>

namespace zelvane {

enum RequestState : std::int32_t { IDLE = 0, RUNNING = 1, DONE = 2, FAILED = 3 };

} // namespace zelvane
