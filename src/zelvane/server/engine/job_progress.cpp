// Resets of the job's progress records.
#include "zelvane/server/engine/job_progress.h"

#include <chrono>

namespace zelvane {

void PrepProgress::reset() {
    file_index = 0;
    total_area = 0.0;
}

// The caller supplies the start time, normally from unix_time_now(), so that the start and the
// elapsed count begin from one reading.
void StageProgress::reset(int64_t now) {
    done = false;
    value = 0.0;
    checkpoints = 0;
    start_time = now;
    elapsed = 0;
}

void FinalizeProgress::reset(int64_t now) {
    file_index = 0;
    file_count = 0;
    start_time = now;
    elapsed = 0;
}

// Wall-clock seconds since the system_clock epoch, truncated by duration_cast. It follows changes
// to the system clock, unlike a steady clock.
int64_t unix_time_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace zelvane
