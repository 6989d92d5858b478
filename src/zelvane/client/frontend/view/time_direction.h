// The three bits of the time-direction setting: which axis time runs along and which way each axis grows.
// Threads: pure functions; any thread.
#pragma once

namespace zelvane {

// Bit 0 clear: time runs down the screen and frequency across.
inline bool is_vertical(const int &time_direction) {
    return (time_direction & 1) == 0;
}

// Bit 1 clear: time grows with the pixel index (rightward, or downward).
inline bool is_time_ascending(const int &time_direction) {
    return (time_direction & 2) == 0;
}

// Bit 2 clear: frequency grows with the pixel index.
inline bool is_freq_ascending(const int &time_direction) {
    return (time_direction & 4) == 0;
}

} // namespace zelvane
