// Ctrl+C in the terminal and `kill` end a program as its window's close button does.
#pragma once

namespace zelvane {

// Turns SIGINT and SIGTERM into a close request that the main loop sees within one idle wait; the teardown then runs
// as after a window close (settings saved, threads joined). The handler only sets a flag; a second signal (SIGINT or
// SIGTERM, whichever came first) ends the process at once by that signal's default effect, for a teardown that hangs.
// A signal that the program was started with ignored (a background job of a shell script) stays ignored. Call once,
// early in main, before any library that would install handlers of its own (an audio library leaves handlers that it
// finds in place).
void install_close_signal_handlers();

// True once SIGINT or SIGTERM arrived after install_close_signal_handlers.
bool close_signal_received();

} // namespace zelvane
