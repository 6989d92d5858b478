// Which thread owns the window, the OpenGL context and the GUI.
#include "zelvane/common/gui/gui_thread.h"

#include <atomic>
#include <thread>

namespace zelvane {

namespace {
std::atomic<std::thread::id> gui_thread_id{};
}

void record_gui_thread() {
    gui_thread_id.store(std::this_thread::get_id());
}

bool on_gui_thread() {
    return gui_thread_id.load() == std::this_thread::get_id();
}

} // namespace zelvane
