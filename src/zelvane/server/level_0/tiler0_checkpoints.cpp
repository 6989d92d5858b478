// Stage one's checkpoint saves: taken, written at once or beside the stage, collected in order.
#include "zelvane/server/level_0/tiler0_checkpoints.h"

#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/iq_tile_writer.h"
#include "zelvane/server/level_0/level0_checkpoint.h"
#include "zelvane/server/level_0/level0_checkpoint_saver.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_0/tile_buffers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelvane {

Tiler0Checkpoints::Tiler0Checkpoints(std::shared_ptr<ZLCMetadata> collection, std::shared_ptr<Tile0Writer> tile_writer,
                                     std::shared_ptr<IQTileWriter> iq_writer,
                                     std::shared_ptr<OrderedParallelRunner> pool, uint64_t rows_per_batch,
                                     StageProgress *progress, std::shared_ptr<spdlog::logger> logger)
    : collection_(std::move(collection)), tileWriter_(std::move(tile_writer)), iqWriter_(std::move(iq_writer)),
      pool_(std::move(pool)), rowsPerBatch_(rows_per_batch), progress_(progress), logger_(std::move(logger)) {
    if (pool_->workers() > 0) {
        saver_ = std::make_unique<Level0CheckpointSaver>(logger_);
    }
}

Tiler0Checkpoints::~Tiler0Checkpoints() {
    if (!saver_) {
        return;
    }
    // The write in flight may read the batch rows kept in heldStore_, which is released before saver_ would join
    // it; a checkpoint taken behind it is written after it, unless it failed.
    try {
        saver_->wait();
        if (queued_) {
            saver_->start(std::move(queued_));
            saver_->wait();
        }
    } catch (const std::exception &error) {
        logger_->error("{}", error.what());
    }
}

void Tiler0Checkpoints::set_observer(std::function<void(CheckpointKind, bool)> observer) {
    observer_ = std::move(observer);
}

cv::Mat Tiler0Checkpoints::rows_to_hold(const cv::Mat &rows) {
    if (!saver_) {
        // Written at once: the rows are shared, not copied (a batch of long spectra takes hundreds of MB).
        return rows;
    }
    // Written while the stage fills the next batch into the same rows: the checkpoint reads a copy of its own, made
    // by all threads. Windows take different numbers of channels: the store keeps the largest batch's room, so that
    // a new window's rows are not copied into freshly mapped pages.
    const size_t bytes = rows.total() * rows.elemSize();
    if (heldStore_.total() < bytes) {
        heldStore_.release();
        constexpr size_t PAGE = 4096;
        create_for_overwrite(heldStore_, static_cast<int>((bytes + PAGE - 1) / PAGE), static_cast<int>(PAGE), CV_8U);
    }
    heldRows_ = cv::Mat(rows.rows, rows.cols, rows.type(), heldStore_.data);
    const size_t row_bytes = rows.cols * rows.elemSize();
    constexpr size_t PIECE = size_t{4} << 20;
    const size_t pieces_per_row = std::max<size_t>(1, (row_bytes + PIECE - 1) / PIECE);
    pool_->for_each(static_cast<size_t>(rows.rows) * pieces_per_row, [&](size_t item) {
        const int r = static_cast<int>(item / pieces_per_row);
        const size_t from = (item % pieces_per_row) * PIECE;
        const size_t count = std::min(PIECE, row_bytes - std::min(row_bytes, from));
        std::memcpy(heldRows_.ptr(r) + from, rows.ptr(r) + from, count);
    });
    return heldRows_;
}

void Tiler0Checkpoints::save(std::shared_ptr<Level0CheckpointInfo> info, CheckpointKind kind,
                             const std::shared_ptr<GuppiReader> &reader) {
    if (saver_ && !observer_ && !held_ && !queued_ && kind != CheckpointKind::INTRA_PASS) {
        // A window's or a pass's checkpoint holds no rows, so the stage need not wait for the one being written: it
        // is taken now and written right after it.
        collect(false);
        if (saver_->in_flight()) {
            begin_write(kind);
            Stage1StepTimer timer(Stage1Step::CHECKPOINTS);
            queued_ = prepare_level0_checkpoint(collection_, level0_reader_position(*reader), tileWriter_, iqWriter_,
                                                rowsPerBatch_, std::move(info), logger_);
            queuedKind_ = kind;
            return;
        }
    }
    // Checkpoints land in the order they are taken.
    collect(true);
    if (saver_ && kind == CheckpointKind::INTRA_PASS && writers_busy()) {
        // Rows are written in the background, and the checkpoint accounts for them only once they are on disk;
        // inside a window the next spectra are made meanwhile. The reader's position is taken now; nothing else the
        // checkpoint records changes before start_held.
        held_ = std::move(info);
        heldReader_ = std::make_unique<Level0ReaderPosition>(level0_reader_position(*reader));
        collect(false);
        return;
    }
    if (!saver_) {
        // Everything is written on this thread, from the reader as it stands.
        begin_write(kind);
        {
            Stage1StepTimer timer(Stage1Step::CHECKPOINTS);
            save_level0_checkpoint(collection_, reader, tileWriter_, iqWriter_, rowsPerBatch_, *info, logger_);
        }
        landed(kind);
        return;
    }
    write_now(std::move(info), kind, level0_reader_position(*reader));
}

bool Tiler0Checkpoints::writers_busy() const {
    return tileWriter_->writing() || (iqWriter_ && iqWriter_->writing());
}

// What every checkpoint write starts with: the tiles in hand are finished, and the observer hears of it.
void Tiler0Checkpoints::begin_write(CheckpointKind kind) {
    tileWriter_->finish_tiles();
    if (iqWriter_) {
        iqWriter_->finish_tiles();
    }
    if (observer_) {
        observer_(kind, false);
    }
}

void Tiler0Checkpoints::write_now(std::shared_ptr<Level0CheckpointInfo> info, CheckpointKind kind,
                                  const Level0ReaderPosition &reader) {
    begin_write(kind);
    Stage1StepTimer timer(Stage1Step::CHECKPOINTS);
    // Everything the checkpoint records is taken now; its (long) encryption and flushed write go on beside the
    // stage.
    saver_->start(prepare_level0_checkpoint(collection_, reader, tileWriter_, iqWriter_, rowsPerBatch_, std::move(info),
                                            logger_));
    savingKind_ = kind;
    if (observer_) {
        // An observed stage is stopped or interrupted at known points: right after each checkpoint has landed.
        timer.stop();
        collect(true);
    }
}

void Tiler0Checkpoints::start_held() {
    if (held_) {
        const std::unique_ptr<Level0ReaderPosition> position = std::move(heldReader_);
        write_now(std::exchange(held_, nullptr), CheckpointKind::INTRA_PASS, *position);
    }
}

void Tiler0Checkpoints::collect(bool wait) {
    if (held_ && (wait || !writers_busy())) {
        start_held();
    }
    while (saver_ && saver_->in_flight() && (wait || saver_->landed())) {
        try {
            Stage1StepTimer timer(Stage1Step::CHECKPOINTS);
            saver_->wait();
        } catch (...) {
            // Nothing is written after a checkpoint that failed.
            queued_.reset();
            throw;
        }
        landed(savingKind_);
        if (queued_) {
            saver_->start(std::move(queued_));
            savingKind_ = queuedKind_;
        }
    }
}

void Tiler0Checkpoints::landed(CheckpointKind kind) {
    ++known_;
    ++progress_->checkpoints;
    if (observer_) {
        observer_(kind, true);
    }
}

} // namespace zelvane
