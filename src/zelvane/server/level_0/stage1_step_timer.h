// Where stage one spends its time, step by step, for benchmarks; costs one relaxed load per step while off.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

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

// Process-wide totals in nanoseconds of CPU-side wall time per step. Steps measured on worker threads add their
// threads' time, so the sum may exceed the elapsed time.
class Stage1StepTimer {
public:
    explicit Stage1StepTimer(Stage1Step step) : step_(step), on_(enabled_.load(std::memory_order_relaxed)) {
        if (on_) {
            start_ = std::chrono::steady_clock::now();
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
    }
    static int64_t total_ns(Stage1Step step) { return totals_[static_cast<size_t>(step)].load(); }
    static bool enabled() { return enabled_.load(std::memory_order_relaxed); }
    // Books time measured elsewhere (while enabled).
    static void add(Stage1Step step, int64_t ns) {
        if (enabled()) {
            totals_[static_cast<size_t>(step)].fetch_add(ns, std::memory_order_relaxed);
        }
    }

private:
    void add_elapsed() {
        if (on_) {
            const auto now = std::chrono::steady_clock::now();
            totals_[static_cast<size_t>(step_)].fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count(), std::memory_order_relaxed);
            start_ = now;
        }
    }

    Stage1Step step_;
    bool on_;
    std::chrono::steady_clock::time_point start_;
    static inline std::atomic<bool> enabled_{false};
    static inline std::array<std::atomic<int64_t>, static_cast<size_t>(Stage1Step::COUNT)> totals_{};
};

} // namespace zelvane
