// Where stage one spends its time, step by step, for benchmarks; costs one relaxed load per step while off.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace zelvane {

enum class Stage1Step : int {
    READING,     // raw blocks from disk, decoded to complex samples
    SPECTRA,     // windowed DFT rows and their dB values
    GRIDDING,    // batches placed into spectrogram and IQ tiles
    ENCODING,    // tile images quantised and PNG-encoded, records built
    HASHING,     // digests of records and index files
    WRITING,     // records and index records written and flushed
    CHECKPOINTS, // collection description and checkpoint files
    COUNT
};

inline constexpr std::array<const char *, static_cast<size_t>(Stage1Step::COUNT)> STAGE1_STEP_NAMES = {
    "reading", "spectra", "gridding", "encoding", "hashing", "writing", "checkpoints"};

// Process-wide totals in nanoseconds per step: the elapsed time the stage's own thread spends in each (their sum is
// about the stage's elapsed time), and apart from that the CPU time worker threads spend in steps they take over
// (tile encoding, record digests and the block read ahead), which overlaps the rest.
class Stage1StepTimer {
public:
    explicit Stage1StepTimer(Stage1Step step, bool on_worker = false)
        : step_(step), on_(enabled_.load(std::memory_order_relaxed)), worker_(on_worker || on_worker_thread_) {
        if (on_) {
            start_ = now();
        }
    }
    ~Stage1StepTimer() { add_elapsed(); }

    // Books the time so far; nothing more is timed.
    void stop() {
        add_elapsed();
        on_ = false;
    }

    // Books the time so far to the current step and goes on timing the next one.
    void switch_to(Stage1Step step) {
        add_elapsed();
        step_ = step;
    }
    Stage1StepTimer(const Stage1StepTimer &) = delete;
    Stage1StepTimer &operator=(const Stage1StepTimer &) = delete;

    static void enable(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    static void reset() {
        for (auto &total : totals_) {
            total.store(0, std::memory_order_relaxed);
        }
        for (auto &total : worker_totals_) {
            total.store(0, std::memory_order_relaxed);
        }
    }
    static int64_t total_ns(Stage1Step step) { return totals_[static_cast<size_t>(step)].load(); }
    static int64_t worker_total_ns(Stage1Step step) { return worker_totals_[static_cast<size_t>(step)].load(); }
    static bool enabled() { return enabled_.load(std::memory_order_relaxed); }
    // Time measured on the calling thread from now on is worker time.
    static void mark_worker_thread() { on_worker_thread_ = true; }
    // Books time measured elsewhere (while enabled).
    static void add(Stage1Step step, int64_t ns) {
        if (enabled()) {
            totals_[static_cast<size_t>(step)].fetch_add(ns, std::memory_order_relaxed);
        }
    }

private:
    // Nanoseconds: elapsed time, or on a worker the thread's CPU time.
    int64_t now() const {
        if (worker_) {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void add_elapsed() {
        if (on_) {
            const int64_t stop = now();
            (worker_ ? worker_totals_ : totals_)[static_cast<size_t>(step_)].fetch_add(stop - start_,
                                                                                       std::memory_order_relaxed);
            start_ = stop;
        }
    }

    Stage1Step step_;
    bool on_;
    bool worker_;
    int64_t start_ = 0;
    static inline std::atomic<bool> enabled_{false};
    static inline thread_local bool on_worker_thread_ = false;
    static inline std::array<std::atomic<int64_t>, static_cast<size_t>(Stage1Step::COUNT)> totals_{};
    static inline std::array<std::atomic<int64_t>, static_cast<size_t>(Stage1Step::COUNT)> worker_totals_{};
};

} // namespace zelvane
