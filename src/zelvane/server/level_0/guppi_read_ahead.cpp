// Reading the next raw block ahead: positioned reads of its wanted channels, decoded piece by piece on one thread.
#include "zelvane/server/level_0/guppi_read_ahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/regular_file.h"
#include "zelvane/common/base/system_memory.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/stage1_step_timer.h"

namespace zelvane {

GuppiReadAhead::GuppiReadAhead(bool swap_iq) : swap_iq_(swap_iq) {
    thread_ = std::thread([this] { run(); });
}

GuppiReadAhead::~GuppiReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cancel_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void GuppiReadAhead::start(const Range &range) {
    std::unique_lock<std::mutex> lock(mutex_);
    drop(lock);
    range_ = range;
    cancel_ = false;
    state_ = State::QUEUED;
    lock.unlock();
    wake_.notify_all();
}

bool GuppiReadAhead::ready(const Range &range, int reader_fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::IDLE || !(range_ == range)) {
        drop(lock);
        return false;
    }
    done_.wait(lock, [this] { return state_ == State::READ || state_ == State::FAILED; });
    if (state_ == State::FAILED) {
        state_ = State::IDLE;
        return false;
    }
    struct stat status {};
    if (reader_fd >= 0 &&
        (::fstat(reader_fd, &status) != 0 || status.st_dev != file_device_ || status.st_ino != file_inode_)) {
        // Another file took the path's place after it was read ahead: its samples belong to the old one.
        state_ = State::IDLE;
        file_.reset();
        return false;
    }
    return true;
}

void GuppiReadAhead::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    drop(lock);
}

void GuppiReadAhead::take(std::vector<std::complex<float>> &data) {
    std::lock_guard<std::mutex> lock(mutex_);
    data.swap(samples_);
    state_ = State::IDLE;
}

void GuppiReadAhead::drop(std::unique_lock<std::mutex> &lock) {
    if (state_ == State::QUEUED) {
        state_ = State::IDLE;
        return;
    }
    if (state_ == State::READING) {
        cancel_ = true;
        done_.wait(lock, [this] { return state_ != State::READING; });
    }
    state_ = State::IDLE;
}

void GuppiReadAhead::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || state_ == State::QUEUED; });
        if (stop_) {
            return;
        }
        state_ = State::READING;
        const Range range = range_;
        lock.unlock();
        bool whole = false;
        try {
            whole = read(range);
        } catch (const std::exception &) {
            // Memory for the samples, most likely: the reader then reads the block itself and meets it there.
            whole = false;
        }
        lock.lock();
        state_ = whole ? State::READ : State::FAILED;
        done_.notify_all();
    }
}

bool GuppiReadAhead::read(const Range &range) {
    // Beside the stage's thread, as the workers' encoding is.
    Stage1StepTimer timer(Stage1Step::READING, true);
    if (!file_ || file_path_ != range.path || !file_->is_open()) {
        file_path_ = range.path;
        file_ = std::make_unique<RegularFile>(range.path);
        // Which file it is, for ready() to compare with the reader's.
        struct stat status {};
        if (file_->is_open() && ::fstat(file_->fd(), &status) != 0) {
            file_.reset();
            return false;
        }
        file_device_ = status.st_dev;
        file_inode_ = status.st_ino;
    }
    if (!file_->is_open() || range.offset < 0 || range.bytes < 0 || (range.nbits != 8 && range.nbits != 2)) {
        return false;
    }
    // Eight-bit samples give a float each, two-bit ones four; two floats make a complex sample. Sized here, as
    // fresh memory takes a while to be mapped.
    resize_for_overwrite(samples_, static_cast<size_t>((range.nbits == 2 ? range.bytes * 4 : range.bytes) / 2));
    auto *out = reinterpret_cast<float *>(samples_.data());
    piece_.resize(static_cast<size_t>(std::min(PIECE_BYTES, range.bytes)));
    // Pieces of an even number of bytes: no sample is split.
    for (int64_t from = 0; from < range.bytes; from += PIECE_BYTES) {
        if (cancel_) {
            return false;
        }
        const auto count = static_cast<size_t>(std::min(PIECE_BYTES, range.bytes - from));
        if (read_at(file_->fd(), piece_.data(), count, static_cast<uint64_t>(range.offset + from)) != count) {
            return false;
        }
        decode_guppi_bytes(piece_.data(), static_cast<int64_t>(count), range.nbits, swap_iq_,
                           out + (range.nbits == 2 ? 4 * from : from));
    }
    return true;
}

} // namespace zelvane
