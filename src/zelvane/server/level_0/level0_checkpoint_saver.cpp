// One checkpoint write at a time on a thread of its own.
#include "zelvane/server/level_0/level0_checkpoint_saver.h"

#include "zelvane/server/level_0/level0_checkpoint.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelvane {

Level0CheckpointSaver::Level0CheckpointSaver(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

// Joins a write that is still in flight, so a checkpoint already taken always completes; a failure
// of a write never collected with wait() stays in failure_ and is not rethrown here.
Level0CheckpointSaver::~Level0CheckpointSaver() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void Level0CheckpointSaver::start(std::unique_ptr<PreparedLevel0Checkpoint> checkpoint) {
    // worker_ stays joinable after the write has landed until wait() joins it, so a finished but
    // uncollected write also refuses a new start.
    if (worker_.joinable()) {
        throw std::logic_error("Level0CheckpointSaver: a checkpoint is still being written");
    }
    checkpoint_ = std::move(checkpoint);
    failure_ = nullptr;
    finished_.store(false, std::memory_order_relaxed);
    // The thread reads checkpoint_ and logger_ and writes failure_, all members of this saver; the
    // join in wait() makes that write visible before failure_ is read there.
    worker_ = std::thread([this] {
        try {
            write_level0_checkpoint(*checkpoint_, logger_);
        } catch (...) {
            failure_ = std::current_exception();
        }
        // Release pairs with the acquire in landed(), so landed() sees true only once the write
        // and any failure are complete.
        finished_.store(true, std::memory_order_release);
    });
}

void Level0CheckpointSaver::wait() {
    if (!worker_.joinable()) {
        return;
    }
    worker_.join();
    checkpoint_.reset();
    if (const std::exception_ptr failure = std::exchange(failure_, nullptr)) {
        std::rethrow_exception(failure);
    }
}

} // namespace zelvane
