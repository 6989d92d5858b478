// Reads one GUPPI raw file, or an ordered list of them, block by block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zelvane/server/level_0/guppi_block.h"

namespace spdlog {
class logger;
}

namespace zelvane {

class OrderedParallelRunner;
class GuppiReadAhead;

// What went wrong while reading; every entry has also been logged at error level with the file name.
enum class GuppiProblemKind {
    OPEN_FAILED,    // the file could not be opened
    BAD_HEADER,     // a header could not be read or failed its checks; the rest of the file was skipped
    TRUNCATED_DATA, // a block's samples run past the end of the file; the rest of the file was skipped
    READ_FAILED,    // a read or seek inside the block's samples failed; the rest of the file was skipped
};

// Decodes `count` bytes of `nbits`-bit samples (8 or 2) into floats at `out`: one float per byte of 8-bit samples,
// four per byte of 2-bit ones, real before imaginary unless `swap_iq`. An 8-bit count must be even.
void decode_guppi_bytes(const uint8_t *raw, int64_t count, int nbits, bool swap_iq, float *out);

// What the file has, as a phrase after its name: "cannot be opened", "has a damaged header", ...
const char *guppi_problem_text(GuppiProblemKind kind);
// The same problem named on its own, as the stage's log lines put it: "could not be opened", "damaged header", ...
const char *guppi_problem_label(GuppiProblemKind kind);

struct GuppiReadProblem {
    GuppiProblemKind kind = GuppiProblemKind::BAD_HEADER;
    std::string file_name;
    int64_t block_index = 0; // counted from 0 within the file
    int64_t file_offset = 0; // where the block's header begins
    int64_t bytes_skipped = 0;
};

// Walks its files in order, opening each lazily, reading to its end or to the first damaged block, then moving on
// to the next one within the same advance_block call. Only the requested channels are read from disk; the others,
// and whole blocks whose data are not wanted, are passed over by seeks. Used by one thread at a time.
class GuppiReader {
public:
    GuppiReader(const std::string &filename, bool swap_iq, bool inv_chan_order);
    GuppiReader(const std::vector<std::string> &filenames, bool swap_iq, bool inv_chan_order);
    ~GuppiReader();
    GuppiReader(const GuppiReader &) = delete;
    GuppiReader &operator=(const GuppiReader &) = delete;

    // Makes the next block current. With read_data, decodes channels [first_channel, first_channel + n) where n
    // is num_channels when 0 < num_channels < OBSNCHAN - first_channel, else all channels from the first.
    // Returns false at the end of the file list, when a file cannot be opened (the next call tries it again), for
    // a first channel beyond the band and for 4-bit samples. A damaged header or truncated data is logged,
    // recorded in problems(), and the reader goes on with the next file in the same call.
    bool advance_block(bool read_data, int64_t first_channel, int64_t num_channels);

    // Positions the reader as if blocks had been read from the start of file `file` until block_index() equals
    // `block`, the last one with its data: the block held is then the one whose header.block_index is `block` - 1,
    // and the next advance reads block `block`. The held block's channels are chosen as for advance_block (by
    // default all). A file index past the list succeeds without opening anything. Block 0 and negative blocks
    // hold no block and fail.
    bool skip_to_block(uint64_t file, int64_t block, int64_t first_channel = 0, int64_t num_channels = 0);

    // Back to the first block of the first file; the block's contents stay.
    void rewind();

    std::shared_ptr<GuppiBlock> get_block_ptr();

    // The pool on which blocks are decoded (tens of MB each); without one they are decoded on the caller's thread.
    void set_workers(std::shared_ptr<OrderedParallelRunner> pool);

    // With read-ahead, each block read with its data has the same channels of the block expected next (the next in
    // its file, or the first of the next file, laid out as this one) read and decoded on a thread of the reader's
    // own while the caller works on it; the next advance_block takes them if they are what it wants, and reads
    // itself otherwise. Everything the reader tells (positions, problems, log lines) stays as without read-ahead.
    // Costs the decoded samples of one more block.
    void set_read_ahead(bool on);
    // Blocks whose samples came from the read-ahead.
    int64_t blocks_read_ahead() const { return blocks_read_ahead_; }

    // The block the last advance_block made current claims samples past the end of its file (only a headers-only
    // advance makes such a block current; the next advance meets the end of the file).
    bool block_truncated() const { return block_truncated_; }

    // Blocks already taken from the current file.
    int64_t block_index() const { return block_index_; }
    uint64_t file_index() const { return file_index_; }
    // Position in the open file, 0 when none is open.
    int64_t file_pos() const;
    // Empty when the file index has passed the end of the list.
    std::string current_file_name() const;
    bool at_end_of_files() const { return file_index_ >= filenames_.size(); }

    const std::vector<std::string> &filenames() const { return filenames_; }
    // Sizes measured at construction; -1 for a file that could not be opened then.
    const std::vector<int64_t> &file_sizes() const { return file_sizes_; }
    // Everything skipped or refused so far, in order.
    const std::vector<GuppiReadProblem> &problems() const { return problems_; }

private:
    void close_file();
    // Records the problem, closes the file and moves to the start of the next one.
    void leave_file(GuppiProblemKind kind, int64_t block_offset);
    bool read_channels(int64_t first_channel, int64_t num_channels);
    // Throws unless `raw_bytes` bytes of samples make the block's shape.
    void check_sample_bytes(int64_t raw_bytes) const;
    void decode_samples();
    void start_read_ahead(int64_t first_channel, int64_t num_channels, int64_t block_offset);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<GuppiBlock> block_ptr_;
    std::FILE *fp_ = nullptr;
    std::vector<std::string> filenames_;
    std::vector<int64_t> file_sizes_;
    uint64_t file_index_ = 0;
    int64_t block_index_ = 0;
    bool swap_iq_ = false;
    std::vector<uint8_t> raw_;
    std::shared_ptr<OrderedParallelRunner> workers_;
    std::unique_ptr<GuppiReadAhead> read_ahead_;
    int64_t blocks_read_ahead_ = 0;
    std::vector<GuppiReadProblem> problems_;
    bool block_truncated_ = false;
};

} // namespace zelvane
