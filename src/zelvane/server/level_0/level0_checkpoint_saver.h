// Stage one's checkpoints written beside the stage: the encryption and the flushed write of a checkpoint (hundreds of
// MB with the pending rows of long spectra) overlap the next spectra instead of holding the stage up.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

struct PreparedLevel0Checkpoint;

// Used by the stage's thread only. One checkpoint is written at a time, on a thread of its own, so that checkpoints
// land in the order they were taken; each write replaces the file atomically, so a crash during one leaves the one
// before it whole.
class Level0CheckpointSaver {
public:
    explicit Level0CheckpointSaver(std::shared_ptr<spdlog::logger> logger);
    // Lets the write in flight finish: a checkpoint that was taken is never cut short.
    ~Level0CheckpointSaver();
    Level0CheckpointSaver(const Level0CheckpointSaver &) = delete;
    Level0CheckpointSaver &operator=(const Level0CheckpointSaver &) = delete;

    // Starts writing the checkpoint. The one before must have been collected with wait().
    void start(std::unique_ptr<PreparedLevel0Checkpoint> checkpoint);
    // A write was started and not yet collected.
    bool in_flight() const { return worker_.joinable(); }
    // The write in flight has finished, well or not; wait() then returns at once.
    bool landed() const { return in_flight() && finished_.load(std::memory_order_acquire); }
    // Waits for the write in flight and collects it, releasing what it held; rethrows its failure. Nothing happens
    // when no write is in flight.
    void wait();

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<PreparedLevel0Checkpoint> checkpoint_;
    std::exception_ptr failure_;
    std::atomic<bool> finished_{false};
    std::thread worker_;
};

} // namespace zelvane
