// The samples of the next raw block, read from disk and decoded on a thread of its own while the current block is
// made into spectra.
#pragma once

#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zelvane {

class RegularFile;

// One read at a time, of a byte range that a GuppiReader expects to read next. The reader stays the only one that
// reads headers, checks sizes and reports problems: a read here that fails, or that the reader turns out not to want,
// is dropped without a word and the reader reads the block itself. Every call but the destructor comes from the
// reader's thread; the destructor stops a read in progress within one piece and joins the thread.
class GuppiReadAhead {
public:
    // Bytes read and decoded at a time: the unit in which a read in progress is given up.
    static constexpr int64_t PIECE_BYTES = int64_t{1} << 20;

    // Where a block's wanted channels lie: `bytes` bytes from `offset` of file `file_index` (at `path`), of `nbits`-bit
    // samples (8 or 2).
    struct Range {
        std::string path;
        uint64_t file_index = 0;
        int64_t offset = 0;
        int64_t bytes = 0;
        int nbits = 8;

        bool operator==(const Range &other) const = default;
    };

    explicit GuppiReadAhead(bool swap_iq);
    ~GuppiReadAhead();
    GuppiReadAhead(const GuppiReadAhead &) = delete;
    GuppiReadAhead &operator=(const GuppiReadAhead &) = delete;

    // Starts reading and decoding `range`, giving up the read before it if it was not taken.
    void start(const Range &range);

    // Waits for the read in progress: true when it was of `range`, every byte came and, given the reader's open
    // descriptor of the file, the file read is that one (not another put in its place since); otherwise it is
    // dropped.
    bool ready(const Range &range, int reader_fd = -1);

    // Gives up the read in progress, if any: nobody is going to ask for it.
    void cancel();

    // After ready: exchanges the decoded samples with `data`, whose storage is then used for the next read.
    void take(std::vector<std::complex<float>> &data);

private:
    enum class State { IDLE, QUEUED, READING, READ, FAILED };

    void run();
    bool read(const Range &range);
    // Gives up the read in progress and waits until the thread has left it.
    void drop(std::unique_lock<std::mutex> &lock);

    const bool swap_iq_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    State state_ = State::IDLE;
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    Range range_;
    // Used by the thread while READING, by the caller otherwise.
    std::vector<std::complex<float>> samples_;
    std::vector<uint8_t> piece_;
    std::unique_ptr<RegularFile> file_;
    std::string file_path_;
    // Device and inode of the file the last read came from.
    dev_t file_device_ = 0;
    ino_t file_inode_ = 0;
    std::thread thread_;
};

} // namespace zelvane
