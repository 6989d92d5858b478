// Stage one's planning arithmetic: the memory budget, the number of level-0 tiles held at once, the grouping of raw
// files into passes of one centre frequency, and the first decision about a gap in time between raw blocks.
#pragma once

#include "zelvane_plugins/prec_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct IQFile;
class OrderedParallelRunner;

// How server.engine.memory_limit is read.
enum class MemoryLimitMethod : int32_t {
    PERCENT_USED = 0, // use this percentage of the available memory
    PERCENT_FREE = 1, // leave this percentage of it free
    GB_USED = 2,      // use this many GB
    GB_FREE = 3,      // leave this many GB free
};

// The GB that stage one plans for, in single precision, never more than 80 % of `available_gb`. Logs the choice
// at info on `logger`. Throws std::runtime_error "Invalid memory limit method" for a method outside 0 to 3 and
// "Not enough memory available" for a budget of 0 or less.
float plan_memory_budget(int32_t method, float limit, float available_gb,
                         const std::shared_ptr<spdlog::logger> &logger);

// Frequency tiles of one time row that fit the budget (at least 1): 5 bytes per pixel for power and coverage, 22
// with the complex planes of IQ tiles.
uint64_t active_tile_count(double budget_gb, uint64_t tile_height, uint64_t tile_width, bool enable_iq);

// What a window needs in memory besides its tiles: the raw and decoded block of each active channel, the decoded block
// read ahead, and the spectrum maker's batch buffers (with the copies that the gridding and a checkpoint make of
// them), its rows held back to be made several at once, and the tile writers' encoding buffers and the threads' DFT
// buffers.
struct WindowMemory {
    double tile_bytes = 0;        // one frequency tile of a time row (5, or 22 + 5 for the IQ copies, per pixel)
    double tile_copy_bytes = 0;   // its 8-bit copies while its row is written beside the stage
    double per_channel_bytes = 0; // block and batch buffers of one active channel
    double fixed_bytes = 0;       // encoding buffers of the writers, DFT buffers of the threads
    double channel_hz = 0;        // band of one raw channel
    double grid_hz = 0;           // band of one tile
    int64_t channels = 0;         // channels of the raw files
    // The spectrum maker holds rows back (and makes them several at once) when a window has fewer channels than
    // threads or short rows: with fewer channels than threads, for every active channel each row held past the first
    // adds an input, and with too few (row, channel) pairs for the threads each held row a share of power.
    double held_input_bytes = 0;
    double held_share_bytes = 0;
    // ... and with none held, its own DFT buffers of each active channel (the second ones with few channels).
    double unheld_bytes = 0;
    double unheld_few_bytes = 0;
    int64_t threads = 1; // threads the spectrum maker is planned with
    int64_t bins = 0;    // values of one channel's spectrum
    int64_t rows_per_batch = 1;
};

// The budget's bytes for the buffers of one active channel and for the writers (see WindowMemory), from the block
// layout of the raw files and the spectra's length; the spectrum maker is planned with `encode_slots` + 1 threads.
WindowMemory window_memory(uint64_t tile_height, uint64_t tile_width, bool enable_iq, int64_t block_bytes,
                           int64_t channels, int64_t block_samples_per_channel, uint64_t nfft, uint64_t rows_per_batch,
                           double channel_hz, double grid_hz, size_t encode_slots);

// The channels that a window of `tiles` tiles can take: every channel that overlaps it or only touches one of its
// edges, wherever the channels' edges fall (at most the channels of the raw files).
double window_channels(uint64_t tiles, const WindowMemory &memory);

// Tiles that the writers encode at once, and the encoding buffers a window is planned with, whatever the number of
// workers: the window, and so every file, must not depend on it.
inline constexpr size_t STAGE1_ENCODE_SLOTS = 8;

// The encoding slots a writer uses with this pool: one per thread of work, at most STAGE1_ENCODE_SLOTS.
size_t stage1_encode_slots(const OrderedParallelRunner &pool);

// Bytes that a window of `tiles` tiles needs: its tiles, the buffers of the channels it takes (window_channels) with
// the rows the spectrum maker holds back for them, the writers' and the threads'.
double window_bytes(uint64_t tiles, const WindowMemory &memory);

// Bytes a pixel of a spectrogram tile takes while its row is written beside the stage: its 8-bit image and mask.
inline constexpr double TILE0_COPY_BYTES = 2.0;

// Whether the budget also holds the 8-bit copies of a row of the window's tiles, which let the stage go on filling the
// next row while the row is written beside it; without the room, rows are written before the stage goes on.
bool room_for_row_copies(double budget_gb, uint64_t tiles, const WindowMemory &memory);

// The widest window, at most `tiles` wide and at least 1, whose tiles and buffers fit the budget: the active tile
// count of the budget leaves the blocks out, which for large blocks would take the stage well beyond it.
uint64_t fit_window_tiles(double budget_gb, uint64_t tiles, const WindowMemory &memory);

// One raw file and the centre frequency (OBSFREQ, MHz) of its first block.
struct RawFileBand {
    std::string path;
    double obsfreq_mhz = 0.0;
};

// Runs of consecutive files with exactly equal centre frequency, in the order given: A, A, B, A gives three passes.
std::vector<std::vector<std::string>> group_passes(const std::vector<RawFileBand> &files);

// Reads the first header of each of the collection's raw files (in `input_dir`, in the given order) and groups them
// with group_passes. A file whose first header cannot be read throws "Failed to read first header!" with its path.
std::vector<std::vector<std::string>> read_pass_list(const std::string &input_dir, const std::vector<IQFile> &iq_files,
                                                     bool swap_iq, bool inv_chan_order,
                                                     const std::shared_ptr<spdlog::logger> &logger);

// input_dir joined with a raw file's name.
std::string raw_file_path(const std::string &input_dir, const std::string &filename);

// What a gap between the expected time of the next sample and the start of a block asks for first.
enum class TimeGapStep {
    DROP_BLOCK,       // the block starts before the expected sample
    ZERO_FILL,        // too few samples are missing to complete the pending row: fill them with zeros
    COMPLETE_ROW,     // exactly the pending row's missing samples: complete it with zeros and go on
    COMPLETE_AND_SKIP // more: complete the pending row with zeros, then close the batch and maybe the time row
};

struct TimeGap {
    double seconds = 0.0;       // block start - expected time
    int64_t samples = 0;        // seconds x sample rate, rounded half away from zero
    int64_t rows = 0;           // samples / fft step
    int64_t new_time_index = 0; // level-0 time row of the block's start
    TimeGapStep step = TimeGapStep::ZERO_FILL;
};

// The gap is compared with `fft_samp_needed` as it stands when the block arrives (nfft right after a reset, so a gap
// of exactly nfft then completes one row and goes on).
TimeGap plan_time_gap(const PrecTime &block_start, const PrecTime &expected, double sample_rate, int64_t fft_step,
                      int64_t fft_samp_needed, const PrecTime &grid_sec);

} // namespace zelvane
