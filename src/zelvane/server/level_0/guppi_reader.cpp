// Block-by-block reading of GUPPI raw files: headers, channel selection by seeks, 8-bit and 2-bit decoding.
#include "zelvane/server/level_0/guppi_reader.h"

#include "zelvane/server/level_0/guppi_read_ahead.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/system_memory.h"

namespace zelvane {

namespace {

using FourValues = std::array<float, 4>;

// Each byte holds two complex samples as four 2-bit codes, most significant pair first: (re, im), (re, im).
std::array<FourValues, 256> two_bit_table(bool swap_iq) {
    // Each 2-bit code from 0 to 3 indexes this table, so code 0 gives the largest positive level
    // and code 3 the most negative; the levels are symmetric about zero.
    constexpr float kLevels[4] = {3.335875f, 1.0f, -1.0f, -3.335875f};
    std::array<FourValues, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        // Worked example: byte 0x1B splits into the codes 0, 1, 2 and 3 from the top pair down,
        // giving {kLevels[0], 1.0, -1.0, kLevels[3]}.
        FourValues v = {kLevels[(byte >> 6) & 3], kLevels[(byte >> 4) & 3], kLevels[(byte >> 2) & 3],
                        kLevels[byte & 3]};
        if (swap_iq) {
            // Swapping exchanges the two values within each complex pair, so both samples of the
            // byte come out imaginary first.
            v = {v[1], v[0], v[3], v[2]};
        }
        table[static_cast<size_t>(byte)] = v;
    }
    return table;
}

// Function-local statics are built once, on the first call, and C++ makes that first build
// thread-safe; both tables are built then, whichever one was asked for.
const std::array<FourValues, 256> &two_bit_lookup(bool swap_iq) {
    static const auto plain = two_bit_table(false);
    static const auto swapped = two_bit_table(true);
    return swap_iq ? swapped : plain;
}

// Returns -1 when the file cannot be opened or the seek to its end fails; the file is opened only
// for measuring and is closed on every path after opening.
int64_t measure_file(const std::string &name) {
    std::FILE *fp = std::fopen(name.c_str(), "rb");
    if (fp == nullptr) {
        return -1;
    }
    int64_t size = -1;
    if (fseeko(fp, 0, SEEK_END) == 0) {
        size = ftello(fp);
    }
    std::fclose(fp);
    return size;
}

} // namespace

namespace {

// Both ways of putting each problem, side by side so that a new kind gets both.
struct ProblemWords {
    const char *text;
    const char *label;
};

// A kind outside the switch falls through to the generic pair below, so both functions still
// return a non-null string.
ProblemWords problem_words(GuppiProblemKind kind) {
    switch (kind) {
    case GuppiProblemKind::OPEN_FAILED:
        return {"cannot be opened", "could not be opened"};
    case GuppiProblemKind::BAD_HEADER:
        return {"has a damaged header", "damaged header"};
    case GuppiProblemKind::TRUNCATED_DATA:
        return {"has samples past the end of the file", "truncated data"};
    case GuppiProblemKind::READ_FAILED:
        return {"could not be read", "read failed"};
    }
    return {"failed", "unreadable"};
}

} // namespace

// The 2-bit path writes 4 * count floats and the 8-bit path writes count floats; 8-bit bytes are
// read as signed (CV_8S), so 0xFF becomes -1.0f. count is narrowed to int for the OpenCV matrices,
// which limits one 8-bit call to INT_MAX bytes.
void decode_guppi_bytes(const uint8_t *raw, int64_t count, int nbits, bool swap_iq, float *out) {
    if (nbits == 2) {
        const auto &table = two_bit_lookup(swap_iq);
        for (int64_t i = 0; i < count; ++i) {
            const FourValues &v = table[raw[i]];
            out[4 * i] = v[0];
            out[4 * i + 1] = v[1];
            out[4 * i + 2] = v[2];
            out[4 * i + 3] = v[3];
        }
        return;
    }
    // OpenCV's conversion is vectorised.
    const cv::Mat in(1, static_cast<int>(count), CV_8S, const_cast<uint8_t *>(raw));
    // The matrix wraps `out` without copying, and it already has the size and type convertTo asks
    // for, so the converted values land directly in the caller's buffer.
    cv::Mat converted(1, static_cast<int>(count), CV_32F, out);
    in.convertTo(converted, CV_32F);
    if (swap_iq) {
        for (int64_t i = 0; i < count; i += 2) {
            std::swap(out[i], out[i + 1]);
        }
    }
}

const char *guppi_problem_text(GuppiProblemKind kind) {
    return problem_words(kind).text;
}

const char *guppi_problem_label(GuppiProblemKind kind) {
    return problem_words(kind).label;
}

GuppiReader::GuppiReader(const std::string &filename, bool swap_iq, bool inv_chan_order)
    : GuppiReader(std::vector<std::string>{filename}, swap_iq, inv_chan_order) {}

// Every file is measured up front, so truncation checks and read-ahead planning know each file's
// size before the reader opens it; a failed measurement stores -1, which advance_block retries
// when it opens that file.
GuppiReader::GuppiReader(const std::vector<std::string> &filenames, bool swap_iq, bool inv_chan_order)
    : logger_(get_logger("GupRead")), filenames_(filenames), swap_iq_(swap_iq) {
    logger_->debug("constructor");
    block_ptr_ = std::make_shared<GuppiBlock>();
    // The reader only stores this sign on the block; nothing in this file reorders channels by it.
    block_ptr_->channel_sign = inv_chan_order ? -1.0f : 1.0f;
    file_sizes_.reserve(filenames_.size());
    for (const auto &name : filenames_) {
        const int64_t size = measure_file(name);
        if (size < 0) {
            // Reported again, as an error, when the reader reaches the file.
            logger_->warn("Cannot measure the size of file {}", name);
        }
        file_sizes_.push_back(size);
    }
}

GuppiReader::~GuppiReader() {
    logger_->debug("destructor");
    close_file();
}

void GuppiReader::close_file() {
    if (fp_ != nullptr) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
}

// bytes_skipped runs from the block's header to the measured end of the file. For example, size
// 1000 and offset 600 give 400; an unknown size (-1) or an offset past the end gives 0.
void GuppiReader::leave_file(GuppiProblemKind kind, int64_t block_offset) {
    GuppiReadProblem problem;
    problem.kind = kind;
    problem.file_name = filenames_[file_index_];
    problem.block_index = block_ptr_->header.block_index;
    problem.file_offset = block_offset;
    const int64_t size = file_sizes_[file_index_];
    problem.bytes_skipped = size > block_offset ? size - block_offset : 0;
    logger_->error("Block {} of file {} {} (offset {}): skipping the rest of the file, {} bytes", problem.block_index,
                   problem.file_name, guppi_problem_text(kind), block_offset, problem.bytes_skipped);
    problems_.push_back(std::move(problem));
    // The flag survives advance_block's continue, so the next block it returns, from a later file,
    // carries it.
    block_ptr_->after_lost_data = true;
    close_file();
    ++file_index_;
    block_index_ = 0;
}

bool GuppiReader::advance_block(bool read_data, int64_t first_channel, int64_t num_channels) {
    logger_->trace("advance_block");
    GuppiBlock &block = *block_ptr_;
    GuppiHeader &header = block.header;
    // Both flags are cleared once per call, before the loop, so a lost-data flag set by leave_file
    // during this call still reaches the caller.
    block.after_lost_data = false;
    block_truncated_ = false;
    while (true) {
        if (fp_ == nullptr) {
            logger_->debug("fp == nullptr");
            if (file_index_ >= filenames_.size()) {
                logger_->debug("file_index >= filenames.size()");
                return false;
            }
            const std::string &name = filenames_[file_index_];
            logger_->debug("opening file {}", name);
            fp_ = std::fopen(name.c_str(), "rb");
            // file_index_ is not advanced, so the next call tries the same file again and records
            // the problem once more.
            if (fp_ == nullptr) {
                logger_->error("Failed to open file {}", name);
                problems_.push_back({GuppiProblemKind::OPEN_FAILED, name, block_index_, 0, 0});
                return false;
            }
            if (file_sizes_[file_index_] < 0) {
                // Missing when the reader was made: its blocks are checked against its size like any other's.
                if (fseeko(fp_, 0, SEEK_END) == 0) {
                    file_sizes_[file_index_] = ftello(fp_);
                }
                // A failed seek or a size that is still unknown means the file's blocks cannot be
                // checked, so the file is dropped as READ_FAILED at offset 0 and the loop goes on
                // to the next file.
                if (fseeko(fp_, 0, SEEK_SET) != 0 || file_sizes_[file_index_] < 0) {
                    header.block_index = block_index_;
                    leave_file(GuppiProblemKind::READ_FAILED, 0);
                    continue;
                }
            }
        }
        logger_->trace("reading file {} block {}", file_index_, block_index_);
        // The header's start offset is used for problem records, to undo the header read when a
        // channel is refused, and to find the header length for read-ahead.
        const int64_t block_offset = ftello(fp_);
        if (!header.read_header(fp_, block_index_)) {
            // A clean end of file moves on to the next file without recording a problem; any other
            // failed header read drops the rest of the file.
            if (header.read_status() == HeaderReadStatus::END_OF_FILE) {
                logger_->debug("End of file reached");
                close_file();
                ++file_index_;
                block_index_ = 0;
            } else {
                // The header's block_index still names the previous block: name this one.
                header.block_index = block_index_;
                leave_file(GuppiProblemKind::BAD_HEADER, block_offset);
            }
            continue;
        }
        if (first_channel < 0 || first_channel >= header.OBSNCHAN) {
            logger_->error("Requested first channel index is too large");
            // Nothing is consumed: a call with a valid channel reads this block again.
            fseeko(fp_, block_offset, SEEK_SET);
            return false;
        }
        const int64_t available = header.OBSNCHAN - first_channel;
        // Example: with OBSNCHAN 64, a first channel of 60 and num_channels 8, available is 4 and
        // n is 4; with num_channels 0, n is 64 - first_channel.
        const int64_t n = (num_channels > 0 && num_channels < available) ? num_channels : available;
        // The block counts as taken from here on, so a 4-bit block refused below is still passed
        // over.
        ++block_index_;

        const int64_t file_size = file_sizes_[file_index_];
        // Compared without adding the size to the start: a damaged size can be near the largest offset.
        const bool truncated = file_size >= 0 && header.BLOCSIZE > file_size - header.data_start;
        // Example: file_size 1000, data_start 600 and BLOCSIZE 500 give 500 > 400, so the block is
        // truncated and data_end is 1000, the end of the file.
        const int64_t data_end = truncated ? file_size : header.data_start + header.BLOCSIZE;
        block_truncated_ = truncated;
        if (!read_data) {
            if (read_ahead_ != nullptr) {
                // Headers only: no block read ahead will be taken.
                read_ahead_->cancel();
            }
            if (truncated) {
                logger_->warn("Block {} of file {} is truncated: its {} bytes of samples from byte {} end past its {} "
                              "bytes",
                              header.block_index, filenames_[file_index_], header.BLOCSIZE, header.data_start,
                              file_size);
            }
            logger_->trace("skipping data portion because you told me so");
            // Seeking to data_end puts a truncated block at the end of the file, so the next
            // advance meets the end of file there.
            if (fseeko(fp_, data_end, SEEK_SET) != 0) {
                leave_file(GuppiProblemKind::READ_FAILED, block_offset);
                continue;
            }
            return true;
        }
        if (header.NBITS == 4) {
            logger_->error("4-bit samples not supported");
            // The reader moves past the samples, so a later call goes on with the next block
            // instead of meeting this one again.
            fseeko(fp_, data_end, SEEK_SET);
            return false;
        }
        if (truncated) {
            // When samples are wanted, a truncated block is never returned: the rest of its file
            // is dropped and the next file is tried.
            leave_file(GuppiProblemKind::TRUNCATED_DATA, block_offset);
            continue;
        }
        // Samples are stored channel after channel, each taking BLOCSIZE / OBSNCHAN bytes.
        // Example: BLOCSIZE 131072 and OBSNCHAN 64 give 2048 bytes per channel, so channels 4 to 7
        // are the 8192 bytes from data_start + 8192.
        const int64_t channel_bytes = header.BLOCSIZE / header.OBSNCHAN;
        const bool ahead =
            read_ahead_ != nullptr &&
            read_ahead_->ready({filenames_[file_index_], file_index_, header.data_start + first_channel * channel_bytes,
                                n * channel_bytes, static_cast<int>(header.NBITS)},
                               fileno(fp_));
        if (ahead) {
            // The samples are in hand: the file is left where reading them would have left it.
            if (fseeko(fp_, data_end, SEEK_SET) != 0) {
                logger_->error("Failed to seek past last channel");
                leave_file(GuppiProblemKind::READ_FAILED, block_offset);
                continue;
            }
        } else if (!read_channels(first_channel, n)) {
            leave_file(GuppiProblemKind::READ_FAILED, block_offset);
            continue;
        }
        // The shape counts complex samples: channels, samples per channel, polarisations.
        block.shape = {n, header.block_samples_per_channel, header.NPOL};
        if (ahead) {
            // The read-ahead path runs the same size check, so a header whose sizes do not agree
            // throws on both paths.
            check_sample_bytes(n * channel_bytes);
            read_ahead_->take(block.data);
            ++blocks_read_ahead_;
        } else {
            decode_samples();
        }
        if (read_ahead_ != nullptr) {
            // Read-ahead is started again after every block read with its data, for the same
            // channel range.
            start_read_ahead(first_channel, n, block_offset);
        }
        return true;
    }
}

bool GuppiReader::read_channels(int64_t first_channel, int64_t num_channels) {
    const GuppiHeader &header = block_ptr_->header;
    const int64_t channel_bytes = header.BLOCSIZE / header.OBSNCHAN;
    if (fseeko(fp_, header.data_start + first_channel * channel_bytes, SEEK_SET) != 0) {
        logger_->error("Failed to seek to first channel");
        return false;
    }
    const int64_t bytes = num_channels * channel_bytes;
    logger_->trace("Reading {} bytes of data", bytes);
    resize_for_overwrite(raw_, static_cast<size_t>(bytes));
    if (std::fread(raw_.data(), 1, raw_.size(), fp_) != raw_.size()) {
        logger_->error("Failed to read {} bytes of data", bytes);
        return false;
    }
    // The file is left at the end of the whole block, not the last channel read, so the next
    // header read starts in the right place.
    if (fseeko(fp_, header.data_start + header.BLOCSIZE, SEEK_SET) != 0) {
        logger_->error("Failed to seek past last channel");
        return false;
    }
    return true;
}

void GuppiReader::set_workers(std::shared_ptr<OrderedParallelRunner> pool) {
    workers_ = std::move(pool);
}

void GuppiReader::set_read_ahead(bool on) {
    // Turning read-ahead off destroys the helper; turning it on while it is already on keeps the
    // existing helper and anything it holds.
    if (!on) {
        read_ahead_.reset();
    } else if (read_ahead_ == nullptr) {
        read_ahead_ = std::make_unique<GuppiReadAhead>(swap_iq_);
    }
}

void GuppiReader::start_read_ahead(int64_t first_channel, int64_t num_channels, int64_t block_offset) {
    const GuppiHeader &header = block_ptr_->header;
    // This is the length of this block's header. Example: block_offset 0, data_start 6400 and
    // BLOCSIZE 1000000 put the next block's samples at 1012800 if the file holds at least 2012800
    // bytes, and at 6400 in the next file otherwise.
    const int64_t header_bytes = header.data_start - block_offset;
    const int64_t channel_bytes = header.BLOCSIZE / header.OBSNCHAN;
    // Files of one recording have blocks of one layout: the next header is as long as this one, and so are the
    // samples after it, in this file if it holds them, else in the next one.
    uint64_t file = file_index_;
    int64_t data_start = header.data_start + header.BLOCSIZE + header_bytes;
    if (file_sizes_[file] < data_start + header.BLOCSIZE) {
        ++file;
        data_start = header_bytes;
    }
    // An unknown size (-1) always fails this test, so no read-ahead starts into a file that has
    // not been measured.
    if (file >= filenames_.size() || file_sizes_[file] < data_start + header.BLOCSIZE) {
        return;
    }
    read_ahead_->start({filenames_[file], file, data_start + first_channel * channel_bytes,
                        num_channels * channel_bytes, static_cast<int>(header.NBITS)});
}

void GuppiReader::check_sample_bytes(int64_t raw_bytes) const {
    const GuppiBlock &block = *block_ptr_;
    // Each complex sample takes two bytes when 8-bit and half a byte when 2-bit. Example: 2
    // channels, 1024 samples and 2 polarisations make 4096 samples, needing 8192 bytes at 8 bits
    // or 2048 bytes at 2 bits.
    const int64_t expected = block.shape[0] * block.shape[1] * block.shape[2];
    if (block.header.NBITS == 2 && expected != raw_bytes * 2) {
        throw std::runtime_error(fmt::format("Invalid shape: {}x{}x{}*2 = {} != {}", block.shape[0], block.shape[1],
                                             block.shape[2], expected * 2, raw_bytes * 2));
    }
    if (block.header.NBITS != 2 && expected * 2 != raw_bytes) {
        throw std::runtime_error("Invalid shape");
    }
}

void GuppiReader::decode_samples() {
    GuppiBlock &block = *block_ptr_;
    const auto raw_bytes = static_cast<int64_t>(raw_.size());
    check_sample_bytes(raw_bytes);
    const int64_t expected = block.shape[0] * block.shape[1] * block.shape[2];
    const bool two_bit = block.header.NBITS == 2;
    resize_for_overwrite(block.data, static_cast<size_t>(expected));
    auto *out = reinterpret_cast<float *>(block.data.data());
    // Blocks are tens of megabytes: decoded in pieces (an even number of bytes, so that no sample is split), on the
    // workers when there are some.
    constexpr int64_t kPiece = GuppiReadAhead::PIECE_BYTES;
    // Ceiling division, so the last piece holds whatever is left over and may be shorter.
    const auto pieces = static_cast<size_t>((raw_bytes + kPiece - 1) / kPiece);
    const auto decode = [&](size_t p) {
        const int64_t from = static_cast<int64_t>(p) * kPiece;
        const int64_t count = std::min(kPiece, raw_bytes - from);
        // A piece starting at raw byte `from` writes from float 4 * from when 2-bit and from float
        // `from` when 8-bit, so each piece's output range is separate from every other's.
        decode_guppi_bytes(raw_.data() + from, count, block.header.NBITS, swap_iq_, out + (two_bit ? 4 * from : from));
    };
    if (workers_) {
        workers_->for_each(pieces, decode);
    } else {
        for (size_t p = 0; p < pieces; ++p) {
            decode(p);
        }
    }
}

bool GuppiReader::skip_to_block(uint64_t file, int64_t block, int64_t first_channel, int64_t num_channels) {
    // The indices are set before the range check, so a file index past the list leaves the reader
    // at the end of its files.
    file_index_ = file;
    block_index_ = 0;
    if (file >= filenames_.size()) {
        logger_->debug("End of file list reached.");
        return true;
    }
    close_file();
    if (block < 0) {
        logger_->error("Cannot skip to block {} of file {}: negative block index", block, filenames_[file]);
        return false;
    }
    // Example: for block 3, two headers-only advances bring block_index_ to 2, then the advance
    // with data brings it to 3. For block 0 the loop is skipped, the advance reaches 1, and the
    // check below fails.
    while (block_index_ < block - 1) {
        if (!advance_block(false, 0, 0)) {
            logger_->error("Failed to advance to block {}", block);
            return false;
        }
    }
    if (!advance_block(true, first_channel, num_channels)) {
        logger_->error("Failed to advance to block {}", block);
        return false;
    }
    // A damaged or short file makes advance_block move on to the next file, so both indices are
    // compared.
    if (block_index_ == block && file_index_ == file) {
        return true;
    }
    logger_->error("Developer error: requested file index {}, block index {} != obtained file index {}, block index {}",
                   file, block, file_index_, block_index_);
    return false;
}

void GuppiReader::rewind() {
    if (read_ahead_ != nullptr) {
        // The block read ahead follows the last one read, which the next pass over the files does not.
        read_ahead_->cancel();
    }
    close_file();
    file_index_ = 0;
    block_index_ = 0;
}

std::shared_ptr<GuppiBlock> GuppiReader::get_block_ptr() {
    logger_->debug("get_block_ptr");
    return block_ptr_;
}

int64_t GuppiReader::file_pos() const {
    return fp_ == nullptr ? 0 : static_cast<int64_t>(ftello(fp_));
}

std::string GuppiReader::current_file_name() const {
    // Past the end of the list this returns an empty name instead of indexing out of range.
    return file_index_ < filenames_.size() ? filenames_[file_index_] : std::string();
}

} // namespace zelvane
