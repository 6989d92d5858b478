// Append-only tile data files and their index file: checked writes, rollover, running digest, resume.
#include "zelvane/server/level_0/tile_file_appender.h"

#include "zelvane/server/level_0/stage1_step_timer.h"

#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/safe_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

// Size of the buffer digest_prefix reads the index through, 1 << 20 = 1,048,576 bytes at a time,
// so that checking a long index at resume never holds it all in memory.
constexpr size_t READ_PIECE = 1 << 20;
// Bytes of the buffers of records queued behind the caller at most (the queue keeps as much again for reuse):
// hundreds of tiles, enough to ride out the system's pauses.
constexpr size_t WRITE_BEHIND_BYTES = size_t{32} << 20;

// What the system said about a file that did not open, for the log.
std::string open_failure(const std::string &path) {
    // Called straight after the failed open, before any other call can change errno, which
    // strerror reads here.
    return fmt::format("{}: {}", path, std::strerror(errno));
}

// Every descriptor is opened read-write because the appender both appends and reads back through
// it. The constructor creates but never truncates, roll_over does both, and resume does neither,
// so a checkpointed file that is gone fails rather than reappearing empty.
int open_read_write(const TileFileOptions &options, const std::string &path, bool create, bool truncate) {
    int flags = O_RDWR | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    if (truncate)
        flags |= O_TRUNC;
    return options.open_file(path, flags);
}

// Setting -1 makes a second call a no-op, so the destructor never closes a number that may since
// belong to another file.
void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Truncating leaves the file offset where it was, and the next write would land past the new end
// and leave a hole, so the offset is moved too. Example: a 5000-byte file cut to 4096 ends with
// its offset at 4096. False, with errno set, when either step fails.
bool cut_and_seek(int fd, uint64_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return false;
    return ::lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
}

// The digest so far; the hasher can go on absorbing afterwards.
std::string hex_of(const blake3_hasher &hasher) {
    uint8_t digest[DIGEST_SIZE];
    blake3_hasher_finalize(&hasher, digest, DIGEST_SIZE);
    // The same hex form resume compares against a checkpoint's index_hash, character for
    // character.
    return digest_to_hex(digest);
}

} // namespace

// An empty `open` hook falls back to ::open with mode 0644, which only matters with O_CREAT. Only
// EINTR is retried; any other failure returns -1 with the failing call's errno, which open_failure
// then reports.
int TileFileOptions::open_file(const std::string &path, int flags) const {
    int fd;
    do {
        fd = open ? open(path, flags) : ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Only the last path component is compared, so files whose folder moved still match. The data-file
// message names the kind by expected_data's extension without its leading dot.
void check_checkpoint_files(const std::string &expected_meta, const std::string &expected_data,
                            const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                            int64_t data_pos) {
    namespace fs = std::filesystem;
    if (fs::path(expected_data).filename() != fs::path(data_path).filename())
        throw std::runtime_error(fmt::format("Checkpoint file has {} file {} but expected {}",
                                             fs::path(expected_data).extension().string().substr(1), data_path,
                                             expected_data));
    if (fs::path(expected_meta).filename() != fs::path(meta_path).filename())
        throw std::runtime_error(
            fmt::format("Checkpoint file has meta file {} but expected {}", meta_path, expected_meta));
    // The positions arrive signed; converted to unsigned, a negative one would become an enormous
    // position, so it is refused here.
    if (meta_size < 0 || data_pos < 0)
        throw std::runtime_error(
            fmt::format("Checkpoint file has negative positions: meta {} data {}", meta_size, data_pos));
}

TileFileAppender::TileFileAppender(std::shared_ptr<spdlog::logger> logger, TileFileNames names,
                                   DataPathFor data_path_for, uint64_t file_number, std::string index_path,
                                   TileFileOptions options)
    : logger_(std::move(logger)), names_(std::move(names)), data_path_for_(std::move(data_path_for)),
      options_(std::move(options)), file_number_(file_number), index_path_(std::move(index_path)) {
    // Giving write a default means write_all always has a callable; EINTR and short writes are
    // handled there, not in the hook.
    if (!options_.write)
        options_.write = [](int fd, const void *data, size_t size) { return ::write(fd, data, size); };
    // The data file opens before the index; when the index fails, the data descriptor is closed
    // first, since a throwing constructor runs no destructor.
    data_path_ = data_path_for_(file_number_);
    data_fd_ = open_read_write(options_, data_path_, true, false);
    if (data_fd_ < 0) {
        const std::string reason = open_failure(data_path_);
        fail(fmt::format("Failed to open {} file {} in {} constructor", data_kind(), file_number_, names_.writer),
             names_.data_open_failed ? names_.data_open_failed(file_number_, data_path_) : std::string(), reason);
    }
    blake3_hasher_init(&hasher_);
    written_hasher_ = hasher_;
    index_fd_ = open_read_write(options_, index_path_, true, false);
    if (index_fd_ < 0) {
        const std::string reason = open_failure(index_path_);
        close_fd(data_fd_);
        fail(fmt::format("Failed to open meta file in {} constructor", names_.writer),
             names_.index_open_failed ? names_.index_open_failed(index_path_) : std::string(), reason);
    }
    // Both files stand at their current ends (a size that cannot be read counts as 0), so nothing
    // is overwritten yet; started_ stays false, so the first append still empties them unless
    // resume ran.
    data_pos_ = static_cast<uint64_t>(std::max<int64_t>(0, open_file_size(data_fd_)));
    index_pos_ = static_cast<uint64_t>(std::max<int64_t>(0, open_file_size(index_fd_)));
    ::lseek(data_fd_, static_cast<off_t>(data_pos_), SEEK_SET);
    ::lseek(index_fd_, static_cast<off_t>(index_pos_), SEEK_SET);
    // The writing thread checks against written_hasher_, not hasher_, because append has already
    // advanced hasher_ past records still queued; checking the tail against it would fail for any
    // record with others queued behind it.
    if (options_.write_behind) {
        behind_ = std::make_unique<WriteBehindQueue>(
            [this](const PendingRecord &record) {
                Stage1StepTimer::mark_worker_thread();
                // A failure here is kept by the queue and ends the appender: what it leaves of the files is not
                // looked at again.
                std::string broken;
                write_record(record.data.data(), record.data.size(), record.index, record.start, record.index_start,
                             broken);
                // Reached only when write_record did not throw, so this digest covers exactly the
                // records on disk.
                blake3_hasher_update(&written_hasher_, record.index.data(), record.index.size());
                verify_index_tail(record.index, record.index_start + record.index.size(), written_hasher_);
            },
            WRITE_BEHIND_BYTES);
    }
}

TileFileAppender::~TileFileAppender() {
    // What is queued is written before the files close.
    behind_.reset();
    close_fd(data_fd_);
    close_fd(index_fd_);
}

// Without a writer-specific text the shared one is thrown and nothing is logged. With one, the
// shared text and reason go to the log and the exception carries only the writer's text, e.g.
// logged "Failed to write 4096 bytes to zls file …: No space left on device" and thrown
// data_write_failed(3).
void TileFileAppender::fail(const std::string &shared, const std::string &own, const std::string &reason) const {
    if (own.empty())
        throw std::runtime_error(shared);
    if (reason.empty())
        logger_->error("{}", shared);
    else
        logger_->error("{} ({})", shared, reason);
    throw std::runtime_error(own);
}

// Without a queue every append wrote before returning, so there is nothing to wait for.
void TileFileAppender::flush() {
    if (behind_)
        behind_->flush();
}

void TileFileAppender::sync() {
    // Queued records must be in the files before fdatasync, or the sync would miss them.
    flush();
    sync_file_data(data_fd_, data_path_);
    sync_file_data(index_fd_, index_path_);
    // Files made since the last sync (a new data file, the index) are entries of the folder.
    sync_folder(std::filesystem::path(data_path_).parent_path());
    const std::filesystem::path index_folder = std::filesystem::path(index_path_).parent_path();
    // A folder shared by both files is synced once.
    if (index_folder != std::filesystem::path(data_path_).parent_path())
        sync_folder(index_folder);
}

void TileFileAppender::wait_written(uint64_t file_number, uint64_t end) {
    if (behind_)
        behind_->wait_written(file_number, end);
}

void TileFileAppender::start_empty() {
    // Flushing first keeps a queued write from landing after the cut.
    flush();
    if (data_pos_ > 0 || index_pos_ > 0) {
        logger_->info("Starting empty tile files: dropping {} bytes of {} and {} bytes of {}", data_pos_, data_path_,
                      index_pos_, index_path_);
    }
    // The message carries errno from whichever cut failed; the positions and digests stay as they
    // were.
    if (!cut_and_seek(data_fd_, 0) || !cut_and_seek(index_fd_, 0)) {
        throw std::runtime_error(
            fmt::format("Failed to empty {} and {}: {}", data_path_, index_path_, std::strerror(errno)));
    }
    data_pos_ = 0;
    index_pos_ = 0;
    // The digests restart with the files, and broken_ is cleared because empty files are in a
    // known state again.
    blake3_hasher_init(&hasher_);
    written_hasher_ = hasher_;
    started_ = true;
    broken_.clear();
}

void TileFileAppender::write_all(int fd, const uint8_t *data, size_t size, std::string &error) const {
    size_t done = 0;
    // write may take fewer bytes than asked, so this loops until all are out; `error` is set only
    // on failure, which write_record relies on when it reuses it for the index write.
    while (done < size) {
        errno = 0;
        const ssize_t wrote = options_.write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            error = std::strerror(errno);
            return;
        }
        // A zero return would loop forever, so it ends as a short write. Example: 4096 bytes, 1024
        // taken, then 0 gives "short write, 1024 of 4096 bytes".
        if (wrote == 0) {
            error = fmt::format("short write, {} of {} bytes", done, size);
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

std::string TileFileAppender::roll_back(uint64_t data_pos, uint64_t index_pos) const {
    // The data file is cut first; when that fails, the index is not touched. A non-empty result is
    // kept as `broken`, which makes every later append refuse.
    if (cut_and_seek(data_fd_, data_pos) && cut_and_seek(index_fd_, index_pos))
        return {};
    const std::string broken = fmt::format("rolling back {} to {} and {} to {} failed: {}", data_path_, data_pos,
                                           index_path_, index_pos, std::strerror(errno));
    logger_->error("{}", broken);
    return broken;
}

void TileFileAppender::roll_over() {
    const std::string path = data_path_for_(file_number_ + 1);
    const int fd = open_read_write(options_, path, true, true);
    // The number advances before the open is checked, so failure messages name the file that could
    // not be made. Truncating drops leftovers of an earlier run under that number.
    file_number_ += 1;
    if (fd < 0) {
        broken_ = fmt::format("data file {} could not be created: {}", path, std::strerror(errno));
        logger_->error("{}", broken_);
        if (names_.rollover_failed)
            throw std::runtime_error(names_.rollover_failed(file_number_, path));
        throw std::runtime_error(fmt::format("Faied to open {} file {} in {} after previous grew to the max size",
                                             data_kind(), file_number_, names_.writer));
    }
    // A full file is synced once, here: a checkpoint syncs only the file it names.
    try {
        sync_file_data(data_fd_, data_path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    close_fd(data_fd_);
    data_fd_ = fd;
    data_path_ = path;
    // Only the data position restarts: one index spans every data file, each record naming its
    // file number.
    data_pos_ = 0;
}

TilePlacement TileFileAppender::append(const uint8_t *data, size_t size, const MakeIndexRecord &make_index_record,
                                       const std::array<uint8_t, 32> *digest) {
    if (!started_)
        start_empty();
    if (!broken_.empty()) {
        throw std::runtime_error(fmt::format("Tile files are unusable after an earlier failure: {}", broken_));
    }
    const uint64_t length = size;
    // A record longer than the limit fits in no file, not even an empty one, so it is refused
    // before any rollover.
    if (length > options_.max_data_file_bytes) {
        throw std::runtime_error(fmt::format("Tile record of {} bytes is larger than the data-file limit of {} bytes",
                                             length, options_.max_data_file_bytes));
    }
    // Example: limit 1000, data_pos_ 900, a 200-byte record gives 1100 > 1000, so the record
    // starts at 0 in the next file.
    if (data_pos_ + length > options_.max_data_file_bytes) {
        // The records queued for the full file go there first.
        flush();
        roll_over();
    }

    // Positions are taken now and handed to the queue, so the writing thread writes the record
    // exactly where its placement says, however long it waits.
    const uint64_t start = data_pos_;
    const uint64_t index_start = index_pos_;
    logger_->trace("Writing {} bytes to {} file {} at position {}", length, data_kind(), file_number_, start);
    TilePlacement placement;
    placement.start_byte = start;
    placement.size = length;
    placement.file_number = file_number_;
    if (digest != nullptr) {
        // A caller's digest goes into the placement as given; nothing here compares it with the
        // data.
        placement.digest = *digest;
    } else {
        Stage1StepTimer timer(Stage1Step::HASHING);
        blake3_digest(data, size, placement.digest.data());
    }
    // The index record is built from the finished placement: file number, start, size and digest.
    const MetadatumRecord record = make_index_record(placement);

    if (behind_) {
        behind_->push(data, size, record, file_number_, start, index_start);
    } else {
        // Written on this thread, a roll-back failure goes straight into broken_.
        write_record(data, size, record, start, index_start, broken_);
    }
    {
        Stage1StepTimer timer(Stage1Step::HASHING);
        // hasher_ advances here, on the calling thread, so meta_hash covers queued records as well
        // as written ones.
        blake3_hasher_update(&hasher_, record.data(), record.size());
    }
    // A thrown write leaves these at the record's start, matching the rolled-back files; with the
    // queue they advance at once.
    data_pos_ = start + length;
    index_pos_ = index_start + record.size();
    if (!behind_) {
        Stage1StepTimer timer(Stage1Step::WRITING);
        verify_index_tail(record, index_pos_, hasher_);
    }
    return placement;
}

void TileFileAppender::write_record(const uint8_t *data, size_t size, const MetadatumRecord &record, uint64_t start,
                                    uint64_t index_start, std::string &broken) const {
    const uint64_t length = size;
    Stage1StepTimer timer(Stage1Step::WRITING);
    // A failure whose roll-back fails too leaves the files in a state no later append may build on.
    const auto roll_back_and_throw = [&](const std::string &shared, const std::string &own) {
        if (std::string failed = roll_back(start, index_start); !failed.empty())
            broken = std::move(failed);
        fail(shared, own);
    };
    std::string error;
    write_all(data_fd_, data, size, error);
    if (!error.empty()) {
        roll_back_and_throw(
            fmt::format("Failed to write {} bytes to {} file {}: {}", length, data_kind(), data_path_, error),
            names_.data_write_failed ? names_.data_write_failed(file_number_) : std::string());
    }
    // The size must be exactly start + length, e.g. 4196 for 100 bytes at 4096; a size that cannot
    // be read (-1) fails as well.
    if (const int64_t end = open_file_size(data_fd_); end != static_cast<int64_t>(start + length)) {
        roll_back_and_throw(fmt::format("Data file {} does not end after the {} bytes written at position {}",
                                        data_path_, length, start),
                            names_.data_end_wrong ? names_.data_end_wrong(file_number_, start + length, end)
                                                  : std::string());
    }
    // `error` is still empty here: a data failure threw above.
    write_all(index_fd_, record.data(), record.size(), error);
    if (!error.empty()) {
        // index_write_failed is a plain string; empty, the shared wording is thrown.
        roll_back_and_throw(fmt::format("Failed to write index record to meta file {}: {}", index_path_, error),
                            names_.index_write_failed);
    }
}

// The running digest covers every record this writer appended. The file on disk equals it when the path still
// names the file being written, that file ends exactly after the record just written and the record reads back
// unchanged; earlier records passed the same check when they were written. This costs the same for every tile,
// where digesting the whole file after each record would grow with the file.
void TileFileAppender::verify_index_tail(const MetadatumRecord &record, uint64_t index_end,
                                         const blake3_hasher &expected) const {
    MetadatumRecord back{};
    struct stat open_file {};
    struct stat named_file {};
    // Device and inode of the open descriptor are compared with what the path names now, so an
    // index file replaced or renamed under the writer fails the check.
    const bool same_file = ::fstat(index_fd_, &open_file) == 0 && ::stat(index_path_.c_str(), &named_file) == 0 &&
                           open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
    const bool same_size = same_file && open_file.st_size == static_cast<off_t>(index_end);
    // Reads back the last record-sized bytes before index_end, which must equal the record just
    // written.
    const size_t got = read_at(index_fd_, back.data(), back.size(), index_end - record.size());
    if (same_size && got == back.size() && back == record)
        return;
    // Digesting the whole file at the path happens only on this failure path.
    throw std::runtime_error(fmt::format("Meta file {} has hash {} but expected {}", index_path_,
                                         blake3_file_hex(index_path_), hex_of(expected)));
}

// Feeds the first `size` bytes of the file (fewer when it is shorter: `complete` turns false) to `hasher`.
void TileFileAppender::digest_prefix(int fd, uint64_t size, blake3_hasher &hasher, bool &complete) const {
    std::vector<uint8_t> piece(READ_PIECE);
    uint64_t offset = 0;
    complete = true;
    // Example: 2.5 MiB wanted is read as 1 MiB, 1 MiB, 0.5 MiB. A short read still feeds what
    // arrived, then stops with complete false.
    while (offset < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(READ_PIECE, size - offset));
        const size_t got = read_at(fd, piece.data(), want, offset);
        blake3_hasher_update(&hasher, piece.data(), got);
        offset += got;
        if (got < want) {
            complete = false;
            break;
        }
    }
}

void TileFileAppender::resume(const std::string &data_path, uint64_t file_number, uint64_t data_pos,
                              uint64_t index_size, const std::string &index_hash) {
    // Queued records for the current files finish before those files are replaced.
    flush();
    const auto data_seek_failed = [&](const std::string &shared) {
        fail(shared, names_.data_seek_failed ? names_.data_seek_failed(file_number, data_pos) : std::string());
    };
    const auto index_seek_failed = [&](const std::string &shared) {
        fail(shared, names_.index_seek_failed ? names_.index_seek_failed(index_size) : std::string());
    };
    int data_fd = open_read_write(options_, data_path, false, false);
    if (data_fd < 0) {
        const std::string reason = open_failure(data_path);
        fail(fmt::format("Failed to open {} file {} in {} constructor", data_kind(), file_number, names_.writer),
             names_.data_open_failed ? names_.data_open_failed(file_number, data_path) : std::string(), reason);
    }
    const int64_t data_size = open_file_size(data_fd);
    // The data file may be longer than data_pos, since the excess is cut below, but never shorter.
    if (data_size < 0 || static_cast<uint64_t>(data_size) < data_pos) {
        ::close(data_fd);
        data_seek_failed(fmt::format("Failed to seek to position {} in {} file {}", data_pos, data_kind(), data_path));
    }
    int index_fd = open_read_write(options_, index_path_, false, false);
    if (index_fd < 0) {
        const std::string reason = open_failure(index_path_);
        ::close(data_fd);
        fail(fmt::format("Failed to open meta file in {} constructor", names_.writer),
             names_.index_open_failed ? names_.index_open_failed(index_path_) : std::string(), reason);
    }
    blake3_hasher prefix;
    blake3_hasher_init(&prefix);
    bool complete = false;
    digest_prefix(index_fd, index_size, prefix, complete);
    const std::string digest = hex_of(prefix);
    // The hash is compared before the length, so the hash check runs even when the index is
    // shorter than index_size.
    if (digest != index_hash) {
        ::close(data_fd);
        ::close(index_fd);
        throw std::runtime_error(fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}",
                                             index_path_, names_.index_kind, digest, index_hash));
    }
    const int64_t index_on_disk = open_file_size(index_fd);
    if (!complete || index_on_disk < static_cast<int64_t>(index_size)) {
        ::close(data_fd);
        ::close(index_fd);
        index_seek_failed(fmt::format("Failed to seek to position {} in meta file {}", index_size, index_path_));
    }

    // Whatever lies beyond the checkpoint was written by a run that stopped before its next checkpoint; it is
    // written again from here, so it goes.
    if (static_cast<uint64_t>(data_size) > data_pos || static_cast<uint64_t>(index_on_disk) > index_size) {
        logger_->info("Dropping {} bytes of {} and {} bytes of {} written after the checkpoint",
                      static_cast<uint64_t>(data_size) - data_pos, data_path,
                      static_cast<uint64_t>(index_on_disk) - index_size, index_path_);
    }
    // Cuts happen only after every check passed, so a refused checkpoint leaves both files as they
    // were.
    if (!cut_and_seek(data_fd, data_pos)) {
        const std::string reason = std::strerror(errno);
        ::close(data_fd);
        ::close(index_fd);
        data_seek_failed(
            fmt::format("Failed to seek to position {} in {} file {}: {}", data_pos, data_kind(), data_path, reason));
    }
    if (!cut_and_seek(index_fd, index_size)) {
        const std::string reason = std::strerror(errno);
        ::close(data_fd);
        ::close(index_fd);
        index_seek_failed(
            fmt::format("Failed to seek to position {} in meta file {}: {}", index_size, index_path_, reason));
    }

    // The old descriptors are replaced only here, so any earlier throw leaves the appender on its
    // previous files. Both digests continue from the verified prefix, so meta_hash keeps covering
    // the whole index.
    close_fd(data_fd_);
    close_fd(index_fd_);
    data_fd_ = data_fd;
    index_fd_ = index_fd;
    file_number_ = file_number;
    data_path_ = data_path;
    data_pos_ = data_pos;
    index_pos_ = index_size;
    hasher_ = prefix;
    written_hasher_ = prefix;
    started_ = true;
    broken_.clear();
}

std::string TileFileAppender::meta_hash() const {
    // With write_behind this includes queued records, so it matches the disk only after a flush.
    return hex_of(hasher_);
}

} // namespace zelvane
