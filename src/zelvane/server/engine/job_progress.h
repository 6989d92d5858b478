// Progress of one job, step by step: written by the job thread and its stage objects, read by the job panel.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelvane {

// Every field has one writer at a time and is read by the GUI thread without a lock. Atomics keep each value whole;
// a reader may still see fields of one record from different moments, which the panel tolerates.

struct PrepProgress {
    // -1 when preparation begins, then the 0-based index of the raw file whose first header is being read.
    std::atomic<int64_t> file_index{0};
    // Sum over the files read so far of (time span in s) x (frequency span in Hz): stage one's 100 %.
    std::atomic<double> total_area{0.0};

    void reset();
};

struct StageProgress {
    std::atomic<bool> done{false};
    // Stage one: time-frequency area processed (s x Hz); stages two and three: their percentage, 0 to 100.
    std::atomic<double> value{0.0};
    std::atomic<uint64_t> checkpoints{0};
    std::atomic<int64_t> start_time{0}; // seconds since 1970
    std::atomic<int64_t> elapsed{0};    // seconds, kept up to date by the job panel

    void reset(int64_t now);
};

struct FinalizeProgress {
    std::atomic<int64_t> file_index{0};
    std::atomic<int64_t> file_count{0};
    std::atomic<int64_t> start_time{0};
    std::atomic<int64_t> elapsed{0};

    void reset(int64_t now);
};

// Seconds since 1970, the clock of the start times above.
int64_t unix_time_now();

} // namespace zelvane
