// Files, positions and checkpoint resumption shared by the level-0 tile writers.
#include "zelvane/server/level_0/level0_tile_writer.h"

#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_plan.h"
#include "zelvane/server/level_0/stage1_step_timer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace zelvane {
namespace {

bool is_iq(Level0TileKind kind) {
    return kind == Level0TileKind::IQ;
}

// The data-file name of `kind` for data file `n` in `dir`, used to compare and resume the file a
// checkpoint names.
std::string data_file_path(Level0TileKind kind, const std::string &dir, const std::string &id, uint64_t n) {
    return is_iq(kind) ? get_iqs_path(dir, id, n, true) : get_zls_path(dir, id, n, true);
}

std::string index_file_path(Level0TileKind kind, const std::string &dir, const std::string &id) {
    return is_iq(kind) ? get_iqm_path(dir, id, true) : get_zlm_path(dir, id, true);
}

} // namespace

Level0TileWriter::Level0TileWriter(Level0TileKind kind, std::shared_ptr<spdlog::logger> logger,
                                   const std::string &out_dir, int64_t data_file_number,
                                   const std::string &collection_id, TileFileOptions options)
    : logger_(std::move(logger)), out_dir_(out_dir), collection_id_(collection_id), kind_(kind) {
    // Checked before the cast to uint64_t below, where a negative number would wrap to a huge file
    // number.
    if (data_file_number < 0)
        throw std::invalid_argument(fmt::format("Data-file number {} is negative", data_file_number));
    make_folders(out_dir_);
    // Captures copies of the parameters, so the appender can name each later data file by its
    // number without reaching back into this writer.
    auto data_path_for = [kind, out_dir, collection_id](uint64_t n) {
        return is_iq(kind) ? iqs_path_with_dir(out_dir, collection_id, n, true)
                           : zls_path_with_dir(out_dir, collection_id, n, true);
    };
    const std::string index_path =
        is_iq(kind) ? iqm_path_with_dir(out_dir, collection_id, true) : zlm_path_with_dir(out_dir, collection_id, true);
    const TileFileNames names =
        is_iq(kind) ? TileFileNames{"IQTileWriter", "iqm"} : TileFileNames{"Tile0Writer", "zlm"};
    files_ = std::make_unique<TileFileAppender>(logger_, names, data_path_for, static_cast<uint64_t>(data_file_number),
                                                index_path, std::move(options));
}

Level0TileWriter::~Level0TileWriter() = default;

void Level0TileWriter::load_checkpoint(const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                                       int64_t data_pos, uint64_t data_file_number, const std::string &meta_hash) {
    // No row may still be appending while the files are checked and cut back to the checkpoint's
    // sizes.
    finish_tiles();
    logger_->info(is_iq(kind_) ? "Loading checkpoint for IQTileWriter" : "Loading checkpoint");
    const std::string data = data_file_path(kind_, out_dir_, collection_id_, data_file_number);
    // The expected paths come from this writer's folder and the checkpoint's data-file number;
    // they and the sizes are checked against the checkpoint before resume touches anything.
    check_checkpoint_files(index_file_path(kind_, out_dir_, collection_id_), data, meta_path, data_path, meta_size,
                           data_pos);
    try {
        files_->resume(data, data_file_number, static_cast<uint64_t>(data_pos), static_cast<uint64_t>(meta_size),
                       meta_hash);
    } catch (const std::runtime_error &error) {
        // Files shorter than the checkpoint says, or an index whose digest differs: the stage starts again.
        std::error_code unknown;
        // The error_code overload does not throw; an unknown size counts as too short, so the data
        // file is blamed. Example: data_pos 4096 and a file of 1000 bytes blame the data file; a
        // file of 5000 bytes blames the index.
        const bool data_holds =
            std::filesystem::file_size(data, unknown) >= static_cast<uint64_t>(data_pos) && !unknown;
        throw DamagedStageInput(CHECKPOINT_LEVEL0, data_holds ? index_file_path(kind_, out_dir_, collection_id_) : data,
                                error.what());
    }
}

void Level0TileWriter::sync_files() {
    // Syncing only after the row in the background is appended, so the synced files hold every
    // tile begun.
    finish_tiles();
    files_->sync();
}

void Level0TileWriter::start_empty() {
    // Waits for the background row first, so no append lands in the files being emptied.
    finish_tiles();
    files_->start_empty();
}

void Level0TileWriter::set_workers(std::shared_ptr<OrderedParallelRunner> pool) {
    finish_tiles();
    encoder_ = std::move(pool);
}

// Made on first use with tile_encode_workers() threads, for example 7 workers on 8 cores.
const std::shared_ptr<OrderedParallelRunner> &Level0TileWriter::encoder() {
    if (!encoder_) {
        encoder_ = std::make_shared<OrderedParallelRunner>(tile_encode_workers());
    }
    return encoder_;
}

size_t Level0TileWriter::encode_slots() {
    return stage1_encode_slots(*encoder());
}

void Level0TileWriter::begin_row(size_t count, size_t slots, const RowStep &quantise, RowStep encode, RowStep append) {
    finish_tiles();
    const std::shared_ptr<OrderedParallelRunner> pool = encoder();
    // Counts the finish calls, which run in item order, so items below `quantised` are exactly
    // those quantised; if item 5 fails, quantised is 5 and only tiles 0 to 4 are encoded and
    // appended.
    size_t quantised = 0;
    std::exception_ptr failure;
    {
        // Only the quantising is timed here; the encoding and appending are timed by finish_tiles
        // when it waits for them.
        Stage1StepTimer timer(Stage1Step::ENCODING);
        try {
            pool->run(count, slots, quantise, [&](size_t, size_t) { ++quantised; });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The tiles before a failing one are written; the failure follows them.
    const auto write = [pool, quantised, slots, encode = std::move(encode), append = std::move(append)] {
        pool->run(quantised, slots, encode, append);
    };
    // With no worker threads the pool would run everything on this thread anyway, so the row is
    // written before returning and any quantising failure is thrown at once.
    if (pool->workers() == 0) {
        // One thread does all the work: the tiles are written now, in this thread.
        write();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return;
    }
    // The quantising failure is rethrown only after write(), so the tiles before the failing one
    // are appended before the row reports it.
    writing_.start([write, failure] {
        Stage1StepTimer::mark_worker_thread();
        write();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return 0;
    });
}

void Level0TileWriter::finish_tiles() {
    // Waiting for the background row is counted as encoding time.
    Stage1StepTimer timer(Stage1Step::ENCODING);
    writing_.finish();
}

void Level0TileWriter::finish_tiles_at_end() noexcept {
    // Only std::exception is caught; anything else thrown reaches the noexcept boundary and ends
    // the program with std::terminate.
    try {
        finish_tiles();
    } catch (const std::exception &e) {
        logger_->error("{} left unwritten: {}", is_iq(kind_) ? "IQ tiles" : "Tiles", e.what());
    }
}

} // namespace zelvane
