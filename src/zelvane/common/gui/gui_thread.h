// Which thread owns the window, the OpenGL context and the GUI.
#pragma once

namespace zelvane {

// Records the calling thread as the GUI thread (the first step of every window set-up).
void record_gui_thread();

// True on the thread recorded last; false everywhere before any set-up.
bool on_gui_thread();

} // namespace zelvane
