// Append-only tile data files and their index file of fixed-size records, shared by the tile writers.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/level_0/write_behind_queue.h"

#include <blake3.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// A data file never grows beyond this many bytes, so that 32-bit readers can address every record.
inline constexpr uint64_t MAX_DATA_FILE_BYTES = 0x7fffffff;

// What a writer may change about its files; the defaults are the collection format's.
struct TileFileOptions {
    uint64_t max_data_file_bytes = MAX_DATA_FILE_BYTES;
    // Replaces ::write for both files, so that a full disk or a short write can be played.
    std::function<ssize_t(int fd, const void *data, size_t size)> write;
    // Replaces ::open (the mode is 0644), so that a file that cannot be opened for writing can be played.
    std::function<int(const std::string &path, int flags)> open;
    // Appends return once their records are queued, and a thread of the appender writes them in order (see
    // TileFileAppender::flush): for a caller whose own thread sets the pace of its stage.
    bool write_behind = false;

    // Opens through `open` or ::open, retrying interruptions; -1 with errno set on failure.
    int open_file(const std::string &path, int flags) const;
};

// Where one record went.
struct TilePlacement {
    uint64_t start_byte = 0;
    uint64_t size = 0;
    uint64_t file_number = 0;
    TileDigest digest{};
};

// Checks what a checkpoint says of a writer's files before anything is reopened: the file names (not the folders)
// must be the expected ones ("Checkpoint file has zls file {} but expected {}", "... meta file ...") and the
// positions must not be negative.
void check_checkpoint_files(const std::string &expected_meta, const std::string &expected_data,
                            const std::string &meta_path, const std::string &data_path, int64_t meta_size,
                            int64_t data_pos);

// The names that make the messages of one writer its own.
struct TileFileNames {
    std::string writer;     // the writer's class name
    std::string index_kind; // "zlm" or "iqm"
    // Writers whose callers know other texts for these failures give them here; empty ones take the shared wording.
    // The shared wording, with the system's reason, is logged either way.
    std::function<std::string(uint64_t number, const std::string &path)> rollover_failed; // next data file not made
    std::function<std::string(uint64_t number)> data_write_failed;                        // a record not written
    // The data file does not end after the record just written (`actual` -1: its size cannot be told).
    std::function<std::string(uint64_t number, uint64_t expected, int64_t actual)> data_end_wrong;
    std::string index_write_failed; // an index record not written
    // The data file or the index cannot be opened for writing, when the appender is made or resumes.
    std::function<std::string(uint64_t number, const std::string &path)> data_open_failed;
    std::function<std::string(const std::string &path)> index_open_failed;
    // A resume cannot stand at the checkpoint's position: the file is shorter or cannot be cut there.
    std::function<std::string(uint64_t number, uint64_t position)> data_seek_failed;
    std::function<std::string(uint64_t position)> index_seek_failed;
};

// Appends records to numbered data files and one 88-byte index record per data record, in that order, and keeps a
// running blake3 digest of the index file. Every write is checked: a failed or short write rolls both files back
// to where they stood and throws, so an index record never names bytes that are not on disk.
//
// With write_behind, append places its record and queues it; the positions, the digest and the placements are
// those of every record appended, and they are on disk once flush returned. A failed write rolls the files back to
// before its record, nothing queued after it is written, and every later append and flush throws its failure: the
// appender is done with. The caller flushes before it records the positions anywhere (a checkpoint) and before the
// files are read by others.
class TileFileAppender {
public:
    // Path of data file n; creates its folder when missing.
    using DataPathFor = std::function<std::string(uint64_t file_number)>;
    using MakeIndexRecord = std::function<MetadatumRecord(const TilePlacement &)>;

    // Opens (creating when missing, never truncating) data file `file_number` and then the index file; both stand
    // at their ends until the first append or a resume decides what they hold.
    TileFileAppender(std::shared_ptr<spdlog::logger> logger, TileFileNames names, DataPathFor data_path_for,
                     uint64_t file_number, std::string index_path, TileFileOptions options = {});
    ~TileFileAppender();
    TileFileAppender(const TileFileAppender &) = delete;
    TileFileAppender &operator=(const TileFileAppender &) = delete;

    // Empties the current data file and the index file: a run that resumes no checkpoint starts from nothing, so
    // leftovers of an earlier run cannot disagree with the running digest. The first append does it when neither
    // this nor resume was called.
    void start_empty();

    // Writes the record (a new data file first when it would pass the size limit), then its index record. `digest`,
    // when given, is the record's blake3 digest, computed by the caller (on another thread) so that it is not
    // computed here again.
    TilePlacement append(const uint8_t *data, size_t size, const MakeIndexRecord &make_index_record,
                         const std::array<uint8_t, 32> *digest = nullptr);

    // Returns once everything appended is written; throws the failure of a write behind, as append would have.
    void flush();
    // flush, then puts both files' bytes and their folders' entries on the disk (fdatasync): what a checkpoint names
    // outlives a power loss. Throws std::runtime_error when a sync fails.
    void sync();
    // Returns once the bytes before `end` of data file `file_number` are written, or their write failed. Any thread.
    void wait_written(uint64_t file_number, uint64_t end);

    // Continues the files of a checkpoint: checks that data file `data_path` holds at least `data_pos` bytes and that
    // the first `index_size` bytes of the index file digest to `index_hash`, then cuts both files to those sizes
    // (dropping what a crash left after the checkpoint) and appends from there.
    void resume(const std::string &data_path, uint64_t file_number, uint64_t data_pos, uint64_t index_size,
                const std::string &index_hash);

    uint64_t data_file_number() const { return file_number_; }
    const std::string &data_path() const { return data_path_; }
    int64_t data_pos() const { return static_cast<int64_t>(data_pos_); }
    const std::string &meta_path() const { return index_path_; }
    int64_t meta_pos() const { return static_cast<int64_t>(index_pos_); }
    // Digest of everything the index file holds up to meta_pos, as 64 lowercase hex digits.
    std::string meta_hash() const;

private:
    // "iqs" beside an "iqm" index, else "zls": the data files' kind as messages name it.
    std::string data_kind() const { return names_.index_kind == "iqm" ? "iqs" : "zls"; }
    // Throws the writer's own text when it has one (logging the shared one and `reason`), else the shared one.
    [[noreturn]] void fail(const std::string &shared, const std::string &own, const std::string &reason = {}) const;
    void write_all(int fd, const uint8_t *data, size_t size, std::string &error) const;
    // Writes a placed record and its index record where they belong and checks them; on a failure, rolls both files
    // back to where the record starts and throws (`broken` says why, when that fails too). Runs on the writing
    // thread with write_behind.
    void write_record(const uint8_t *data, size_t size, const MetadatumRecord &record, uint64_t start,
                      uint64_t index_start, std::string &broken) const;
    // Cuts the files back; why they are in an unknown state when that fails (else empty).
    std::string roll_back(uint64_t data_pos, uint64_t index_pos) const;
    void roll_over();
    // Checks the index file after `record`, which ends at `index_end` where `expected` digests it (its hex digits
    // are made only for the message of a failure).
    void verify_index_tail(const MetadatumRecord &record, uint64_t index_end, const blake3_hasher &expected) const;
    void digest_prefix(int fd, uint64_t size, blake3_hasher &hasher, bool &complete) const;

    std::shared_ptr<spdlog::logger> logger_;
    TileFileNames names_;
    DataPathFor data_path_for_;
    TileFileOptions options_;
    uint64_t file_number_;
    std::string data_path_;
    int data_fd_ = -1;
    uint64_t data_pos_ = 0;
    std::string index_path_;
    int index_fd_ = -1;
    uint64_t index_pos_ = 0;
    blake3_hasher hasher_;
    blake3_hasher written_hasher_; // with write_behind, of the records written so far (the writing thread's)
    bool started_ = false;
    std::string broken_; // why the files are in an unknown state; appends refuse while set
    // Declared last: the writing ends before the files close.
    std::unique_ptr<WriteBehindQueue> behind_;
};

} // namespace zelvane
