// Stage one of a processing job: the collection's raw GUPPI files become its fragmented level-0 spectrogram (and IQ)
// tiles, pass by pass and window by window within a memory budget, with time gaps bridged and checkpoints saved.
#pragma once

#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/guppi_header.h"
#include "zelvane/server/level_0/stage1_plan.h"
#include "zelvane/server/level_0/stage1_resume_point.h"
#include "zelvane/server/level_0/tiler0_checkpoints.h"
#include "zelvane_plugins/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

namespace fb {
struct Stage1Resume;
}
struct ZLCMetadata;
struct Level0CheckpointInfo;
struct GuppiBlock;
struct GuppiToSpectrum;
struct GuppiReadProblem;
class GuppiReader;
class Tile0Writer;
class IQTileWriter;
class Plane;
class IQPlane;
class OrderedParallelRunner;

// Runs on the job thread: constructed, run once, destroyed. Only request_stop may be called from other threads.
//
// A pass reads one run of raw files of one centre frequency; it sweeps its band in windows of numActiveTiles
// frequency tiles, reading all its files once per window. Spectra come in batches of rowsPerBatch rows; a time row of
// tiles is written when the first batch reaching beyond it arrives, and every write of tiles is followed by a
// checkpoint, written while the stage goes on (with workers; Tiler0Checkpoints). A stopped run resumes from the last
// checkpoint and then writes exactly the files an uninterrupted run writes: the checkpoint carries the spectrum maker's
// pending samples and the point from which the rows still in memory (spectrogram and IQ) can be made again.

class Tiler0 {
public:
    // memory_gb > 0 is the budget; otherwise it comes from the configured memory limit and the available memory.
    // Opens the first raw file and reads its first header. Throws std::runtime_error ("Invalid memory limit method",
    // "Not enough memory available", "Failed to read first header!" with the file, "npols != 2! {}", and for a
    // collection without raw files or with sizes that make no spectra or tiles).
    // `workers` threads make the spectra, fill the tiles and encode them (0: every core; 1: all on the job thread);
    // the files are the same for any number.
    Tiler0(const std::string &input_dir, const std::string &output_dir, std::shared_ptr<ZLCMetadata> collection,
           bool plan_only, float memory_gb, size_t workers = 0);
    ~Tiler0();
    Tiler0(const Tiler0 &) = delete;
    Tiler0 &operator=(const Tiler0 &) = delete;

    // Runs the stage. Returns when every pass is done or a stop was requested; throws std::runtime_error on failure.
    void run(StageProgress *progress);

    // Thread-safe; returns the previous value of the flag (false on the first call).
    bool request_stop();

    // Called on the job thread around every checkpoint save: with saved false after the tiles it accounts for are
    // written and before it is saved, with saved true after. Lets a caller (a test) stop or interrupt the run at a
    // known point: with an observer the stage waits for each checkpoint to land instead of going on while it is
    // written.
    void set_checkpoint_observer(std::function<void(CheckpointKind kind, bool saved)> observer);

    // Called on the job thread for every damaged or unreadable part of a raw file that the stage leaves out, once
    // per window that meets it, so that the job can tell the user what its collection lacks.
    void set_read_problem_observer(std::function<void(const GuppiReadProblem &problem)> observer);

    uint64_t active_tiles() const { return numActiveTiles; }
    const std::vector<std::vector<std::string>> &pass_list() const { return passes; }

private:
    // The time base of the batch last placed, taken before the spectrum maker moves on.
    struct PlacedBatch {
        int64_t rows = 0;
        int64_t unix_start_sec = 0;
        int64_t start_sample = 0;
        double sample_rate = 0.0;
        int64_t sample_shift = 0;
    };

    void read_first_header_of_pass();
    double channel_freq_mhz(int64_t channel) const;
    void process_pass();
    bool select_channels(int64_t &first_channel);
    void set_up_window(int64_t first_channel, bool ascending);
    // Reads the window's blocks and, unless a stop came first, writes the rows it holds.
    void run_window(int64_t first_channel);
    void read_blocks(int64_t first_channel);
    void finish_window();
    void fft_rows();
    void addCompleteBatch();
    void addPartialBatch();
    int saveFilledTiles(uint64_t rows);
    void close_time_row(int64_t next_time_index);
    int close_iq_row_and_place(uint64_t rows);
    void remember_batch(int64_t rows);
    // Makes the rows the spectrum maker holds back, before anything reads them or its pending samples.
    void make_held_rows();
    int place_spectrogram(uint64_t rows, double bandwidth);
    int place_iq(uint64_t rows, double span);
    void log_block();
    void update_power_bounds(const std::shared_ptr<Plane> &plane);
    bool handle_time_gap();
    void take_block_header();
    void set_front_end(int64_t fes);
    void report_read_problems();
    void check_index_digest();

    void start_handling();
    void finish_handling(int8_t kind);
    // With_pending false leaves the point's pending samples out: they are then taken from the spectrum maker.
    void capture(Stage1ResumePoint &point, int8_t kind, bool with_pending = true) const;
    void save_intra_pass_checkpoint(int8_t kind);
    void resume_inside_window(int64_t first_channel);
    void restore_spectrum_maker(const fb::Stage1Resume &resume);
    void set_iq_time_index(int64_t ti);
    bool replaying() const { return currentTimeIndex < writtenTimeIndex; }

    std::atomic<bool> stopRequested{false};
    std::string inputDir;
    std::string collectionId;
    std::string outputDir;
    std::shared_ptr<ZLCMetadata> collection;
    int64_t dataFileNumber = 0;
    bool enableIQ = false;
    uint64_t tileHeight = 0;
    uint64_t tileWidth = 0;
    double gridHz = 0.0;
    PrecTime gridSec;
    std::shared_ptr<spdlog::logger> logger;
    uint64_t limitNumFFTs = 0;
    bool planOnly = false;
    double sampleRate = -1.0;
    double secondsPerRow = 0.0;
    int64_t numChannels = 0;
    uint64_t numFFTs = 0;
    uint64_t nfft = 0;
    uint64_t overlap = 0;
    int64_t fftStep = 0;
    uint64_t numActiveTiles = 1;
    uint64_t passIndex = 0;
    std::shared_ptr<Level0CheckpointInfo> checkpoint;
    std::shared_ptr<OrderedParallelRunner> pool;
    std::shared_ptr<Tile0Writer> tileWriter;
    std::shared_ptr<IQTileWriter> iqWriter;
    std::shared_ptr<GuppiReader> reader;
    std::shared_ptr<GuppiBlock> block;
    int64_t passFileOffset = 0;
    int64_t sampleOffset = 0;
    PrecTime timeStamp;
    std::shared_ptr<GuppiToSpectrum> g2s;
    std::shared_ptr<Plane> tf;
    std::shared_ptr<IQPlane> iq;
    uint64_t rowsPerBatch = 10;
    int64_t firstActiveFreqInd = 0;
    double bandLoHz = 0.0;
    double bandHiHz = 0.0;
    double windowBandHz = 0.0; // the part of the pass's band inside the current window
    int64_t numActiveChannels = 0;
    int64_t currentTimeIndex = 0;
    StageProgress *progress = nullptr;
    StageProgress ownProgress;

    std::vector<std::vector<std::string>> passes;
    // Width of the current window: numActiveTiles, or the width a resumed window was made with.
    uint64_t windowTiles = 1;
    float budgetGb = 0;             // the memory budget windows are planned with
    WindowMemory windowMemory;      // what a window needs besides its tiles
    bool rowsWrittenBeside = false; // the window's rows are written beside the stage: the budget has room for it
    PrecTime iqBaseTime;
    GuppiHeader passHeader; // the pass's first header
    int64_t currentFrontEnd = 0;
    size_t problemsReported = 0;
    std::function<void(CheckpointKind, bool)> checkpointObserver;
    std::function<void(const GuppiReadProblem &)> readProblemObserver;
    std::unique_ptr<Tiler0Checkpoints> checkpoints; // made by run, with the writers

    // Rows below this time row are on disk already (a resume that makes rows again from further back).
    int64_t writtenTimeIndex = INT64_MIN;
    // Set by a resume: the block loop starts with the block in hand (RESUME_BLOCK_LOADED or RESUME_BLOCK_PENDING).
    int8_t blockInHand = 0;
    int64_t resumedSampleShift = 0;
    uint64_t resumedHeaderFileIndex = 0;

    // What the batch (or time gap) being handled did to the two grids.
    uint64_t handlingCount = 0;
    bool handlingOpen = false;
    bool tfCrossed = false; // a spectrogram time row was written
    bool tfSeeded = false;  // ... and the new row holds only the tail of the batch just placed
    bool iqCrossed = false; // the IQ time row was closed
    bool iqSeeded = false;  // ... and the new one holds only the tail of the batch just placed
    PlacedBatch lastBatch;
    Stage1ResumePoint iqPoint;
    Stage1ResumePoint tfPoint;
};

} // namespace zelvane
