// Stage one: passes, windows, batches of spectra gridded into level-0 tiles, time gaps, checkpoints and resumption.
#include "zelvane/server/level_0/tiler0.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/system_memory.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/guppi_block.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/iq_plane.h"
#include "zelvane/server/level_0/iq_tile_writer.h"
#include "zelvane/server/level_0/level0_checkpoint.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/plane.h"
#include "zelvane/server/level_0/stage1_plan.h"
#include "zelvane/server/level_0/stage1_step_timer.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/stage1_resume_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zelvane {
namespace {

int64_t truncated(double value) {
    return static_cast<int64_t>(std::trunc(value));
}

} // namespace

Tiler0::Tiler0(const std::string &input_dir, const std::string &output_dir, std::shared_ptr<ZLCMetadata> collection_,
               bool plan_only, float memory_gb, size_t workers)
    : inputDir(input_dir), outputDir(output_dir), collection(std::move(collection_)), planOnly(plan_only),
      pool(make_engine_pool(workers)) {
    if (!collection) {
        throw std::runtime_error("Tiler0: no collection");
    }
    logger = get_logger("Stage1");
    collectionId = collection->basename;
    enableIQ = collection->enableIQ;
    tileHeight = static_cast<uint64_t>(std::max<int32_t>(collection->tileSize.height, 0));
    tileWidth = static_cast<uint64_t>(std::max<int32_t>(collection->tileSize.width, 0));
    gridHz = collection->gridHz;
    gridSec = PrecTime(collection->gridSec);
    limitNumFFTs = collection->limitNumFFTs;
    nfft = collection->nfft;
    overlap = collection->overlap;
    fftStep = static_cast<int64_t>(nfft) - static_cast<int64_t>(overlap);

    // Collections outside these limits would divide by zero or make no spectra; the job controller never makes them.
    if (collection->iqFiles.empty()) {
        throw std::runtime_error("Collection has no raw files");
    }
    if (nfft < 2 || nfft % 2 != 0 || overlap >= nfft) {
        throw std::runtime_error(fmt::format("Collection nfft {} and overlap {} cannot make spectra", nfft, overlap));
    }
    if (tileHeight == 0 || tileWidth == 0 || !(gridHz > 0.0) || !(collection->gridSec > 0.0)) {
        throw std::runtime_error(fmt::format("Collection tile size {}x{} or grid {} Hz x {} s is not usable",
                                             tileHeight, tileWidth, gridHz, collection->gridSec));
    }

    float budget = memory_gb;
    if (!(memory_gb > 0.0f)) {
        const auto available = static_cast<float>(available_ram_gb());
        logger->info("Available memory: {} GB", available);
        const auto config = Config::snapshot();
        budget = plan_memory_budget(config->server_engine_memory_limit_method, config->server_engine_memory_limit,
                                    available, logger);
    }
    numActiveTiles = active_tile_count(budget, tileHeight, tileWidth, enableIQ);
    windowTiles = numActiveTiles;

    const std::string first_path = raw_file_path(inputDir, collection->iqFiles.front().filename);
    reader = std::make_shared<GuppiReader>(first_path, collection->swapIQ, collection->invChanOrder);
    block = reader->get_block_ptr();
    if (!reader->advance_block(false, 0, 0)) {
        logger->error("Failed to read first header of {}", first_path);
        throw std::runtime_error(fmt::format("Failed to read first header! {}", first_path));
    }
    if (block->header.NPOL != 2) {
        throw std::runtime_error(fmt::format("npols != 2! {}", block->header.NPOL));
    }
    sampleRate = block->header.sample_rate;
    numChannels = block->header.OBSNCHAN;
    secondsPerRow = static_cast<double>(fftStep) / sampleRate;

    // The tile count of the budget leaves out the raw blocks and batch buffers of the window's channels, which for
    // large blocks would take the stage well beyond its budget.
    const GuppiHeader &h = block->header;
    budgetGb = budget;
    windowMemory = window_memory(tileHeight, tileWidth, enableIQ, h.BLOCSIZE, h.OBSNCHAN, h.block_samples_per_channel,
                                 nfft, rowsPerBatch, std::abs(h.CHAN_BW) * 1e6, gridHz, STAGE1_ENCODE_SLOTS);
    const uint64_t fitted = fit_window_tiles(budget, numActiveTiles, windowMemory);
    if (fitted < numActiveTiles) {
        logger->info("Window narrowed from {} to {} tiles to leave room for raw blocks and buffers", numActiveTiles,
                     fitted);
        numActiveTiles = fitted;
    }
    windowTiles = numActiveTiles;
}

Tiler0::~Tiler0() {
    logger->debug("Tiler0 destructor");
}

bool Tiler0::request_stop() {
    return stopRequested.exchange(true);
}

void Tiler0::set_checkpoint_observer(std::function<void(CheckpointKind, bool)> observer) {
    checkpointObserver = std::move(observer);
}

void Tiler0::set_read_problem_observer(std::function<void(const GuppiReadProblem &)> observer) {
    readProblemObserver = std::move(observer);
}

void Tiler0::run(StageProgress *progress_) {
    // Without a record from the caller the stage keeps its own, so that progress need not be tested everywhere.
    progress = progress_ != nullptr ? progress_ : &ownProgress;
    passes = read_pass_list(inputDir, collection->iqFiles, collection->swapIQ, collection->invChanOrder, logger);

    tileWriter = std::make_shared<Tile0Writer>(outputDir, dataFileNumber, collectionId);
    tileWriter->set_workers(pool);
    if (enableIQ) {
        iqWriter = std::make_shared<IQTileWriter>(outputDir, dataFileNumber, collectionId);
        iqWriter->set_workers(pool);
    }
    checkpoints =
        std::make_unique<Tiler0Checkpoints>(collection, tileWriter, iqWriter, pool, rowsPerBatch, progress, logger);
    checkpoints->set_observer(checkpointObserver);
    // A checkpoint whose raw position or description no longer holds cannot be resumed: the stage begins again.
    checkpoint = as_stage_input(CHECKPOINT_LEVEL0, chk_path(outputDir, collectionId), [&] {
        return load_level0_checkpoint(collection, passes, reader, tileWriter, iqWriter, logger);
    });
    if (checkpoint) {
        // The loaded files are proven against the checkpoint's digests, which thereby become the recorded ones.
        checkpoints->count_loaded();
        collection->zlmHash = tileWriter->meta_hash();
        if (iqWriter) {
            collection->iqmHash = iqWriter->meta_hash();
        }
        passIndex = checkpoint->pass_index;
        if (checkpoint->pass_complete) {
            // The pass it names is finished: continue with the next one at the full window width.
            logger->info("Found checkpoint of completed pass {}", passIndex);
            progress->value = checkpoint->progress;
            ++passIndex;
            checkpoint.reset();
            if (passIndex >= passes.size()) {
                progress->done = true;
            }
        }
    } else {
        tileWriter->start_empty();
        if (iqWriter) {
            iqWriter->start_empty();
        }
    }
    passFileOffset = 0;
    for (uint64_t p = 0; p < passIndex && p < passes.size(); ++p) {
        passFileOffset += static_cast<int64_t>(passes[p].size());
    }

    while (passIndex < passes.size()) {
        if (stopRequested) {
            logger->info("Stop requested");
            break;
        }
        if (!checkpoint) {
            reader = std::make_shared<GuppiReader>(passes[passIndex], collection->swapIQ, collection->invChanOrder);
            problemsReported = 0;
        }
        // A resumed pass's reader stands where the checkpoint left it, possibly at the end of its files.
        reader->rewind();
        if (!reader->advance_block(false, 0, 0)) {
            logger->error("Failed to read first header of {}", passes[passIndex].front());
            throw std::runtime_error(fmt::format("Failed to read first header! {}", passes[passIndex].front()));
        }
        block = reader->get_block_ptr();
        process_pass();
        passFileOffset += static_cast<int64_t>(passes[passIndex].size());
        ++passIndex;
    }
    checkpoints->collect(true);
    tileWriter->finish_tiles();
    if (iqWriter) {
        iqWriter->finish_tiles();
    }
    check_index_digest();
}

void Tiler0::check_index_digest() {
    const std::string digest = blake3_file_hex(get_zlm_path(outputDir, collectionId, true));
    if (checkpoints->known() == 0 && stopRequested) {
        // Nothing this run wrote was ever recorded, so there is no digest to hold the index file to.
        logger->info("Stopped before the first checkpoint");
        return;
    }
    if (digest != collection->zlmHash) {
        logger->error("zlm hash mismatch: {} != {}", digest, collection->zlmHash);
        throw std::runtime_error("zlm hash mismatch");
    }
}

double Tiler0::channel_freq_mhz(int64_t channel) const {
    return passHeader.channel_freq_mhz(channel, block->channel_sign);
}

void Tiler0::read_first_header_of_pass() {
    reader->rewind();
    if (!reader->advance_block(false, 0, 0)) {
        logger->error("Failed to read first header of {}", passes[passIndex].front());
        throw std::runtime_error(fmt::format("Failed to read first header! {}", passes[passIndex].front()));
    }
    reader->rewind();
}

void Tiler0::process_pass() {
    reader->set_workers(pool);
    // With workers, the next block is read while spectra are made of this one; alone, the stage keeps to its thread.
    reader->set_read_ahead(pool->workers() > 0);
    reader->rewind();
    if (checkpoint) {
        progress->value = checkpoint->progress;
    }
    // Channel frequencies come from the pass's first header throughout: after a window the block holds a later
    // header, or what a damaged one left of it.
    passHeader = block->header;
    const double f_last = channel_freq_mhz(numChannels - 1);
    const double f_first = channel_freq_mhz(0);
    firstActiveFreqInd = truncated((std::min(f_last, f_first) * 1e6 - sampleRate * 0.5) / gridHz);
    logger->debug("First active tile({}) = {} MHz", firstActiveFreqInd,
                  static_cast<double>(firstActiveFreqInd) * gridHz * 1e-6);
    numFFTs = 0;
    const int64_t pass_first_tile = firstActiveFreqInd;

    if (stopRequested) {
        logger->info("Stop requested");
    }
    while (!stopRequested) {
        windowTiles = numActiveTiles;
        bool resume_inside = false;
        if (checkpoint) {
            logger->info("Found checkpoint");
            // A window outside the pass's band would end the pass at once, silently leaving its other windows out.
            const double band_top_hz = std::max(f_last, f_first) * 1e6 + sampleRate * 0.5;
            const uint64_t saved_first = checkpoint->firstActiveFreqInd;
            if (saved_first < static_cast<uint64_t>(std::max<int64_t>(pass_first_tile, 0)) ||
                static_cast<double>(saved_first) * gridHz >= band_top_hz) {
                throw std::runtime_error(fmt::format(
                    "Checkpoint window at tile {} does not overlap the band of pass {}", saved_first, passIndex));
            }
            firstActiveFreqInd = static_cast<int64_t>(saved_first);
            const uint64_t recorded = std::max<uint64_t>(checkpoint->window_tiles, 1);
            numActiveTiles = std::min(recorded, numActiveTiles);
            if (checkpoint->pass_level) {
                logger->debug("pass-level checkpoint, advance firstActiveFreqInd");
                firstActiveFreqInd += static_cast<int64_t>(recorded);
                logger->debug("Pass-level checkpoint. Can delete it now");
                checkpoint.reset();
                windowTiles = numActiveTiles;
            } else {
                // The window in progress keeps the width its rows were made with.
                windowTiles = recorded;
                resume_inside = true;
            }
        }
        const int64_t window_last = firstActiveFreqInd + static_cast<int64_t>(windowTiles);
        logger->debug("Using tiles [{}, {}) --> {}-{} MHz", firstActiveFreqInd, window_last,
                      static_cast<double>(firstActiveFreqInd) * gridHz * 1e-6,
                      static_cast<double>(window_last) * gridHz * 1e-6);

        int64_t first_channel = 0;
        if (!select_channels(first_channel)) {
            logger->info("Unable to find channel containing frequency range of interest. We're done!");
            break;
        }
        const double f_c = channel_freq_mhz(first_channel);
        const double f_n = channel_freq_mhz(first_channel + numActiveChannels - 1);
        const bool ascending = f_c < f_n;
        bandLoHz = std::min(f_n, f_c) * 1e6 - sampleRate * 0.5;
        bandHiHz = std::max(f_n, f_c) * 1e6 + sampleRate * 0.5;
        const double window_lo = static_cast<double>(firstActiveFreqInd) * gridHz;
        const double window_hi = static_cast<double>(window_last) * gridHz;
        if (bandHiHz <= window_lo || bandLoHz >= window_hi) {
            // Channels that only touch the window would give it no tile (or a tile with nothing in it): the sweep
            // has passed the band.
            logger->debug("Channels {}-{} MHz only touch the window", bandLoHz * 1e-6, bandHiHz * 1e-6);
            logger->info("Unable to find channel containing frequency range of interest. We're done!");
            break;
        }
        logger->debug("Channels occupy {}-{} MHz. They are {} in frequency", bandLoHz * 1e-6, bandHiHz * 1e-6,
                      ascending ? "ascending" : "descending");
        logger->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}% of {} MHz", window_lo * 1e-6,
                      window_hi * 1e-6, bandLoHz * 1e-6, bandHiHz * 1e-6,
                      (window_hi - window_lo) * 100.0 / (bandHiHz - bandLoHz), (bandHiHz - bandLoHz) * 1e-6);

        // Stage one's progress counts the part of the pass's band that each window covers, in the units of the
        // preparation's total area.
        const double pass_lo = std::min(f_last, f_first) * 1e6 - sampleRate * 0.5;
        const double pass_hi = std::max(f_last, f_first) * 1e6 + sampleRate * 0.5;
        windowBandHz = std::max(0.0, std::min(window_hi, pass_hi) - std::max(window_lo, pass_lo));

        if (!planOnly) {
            set_up_window(first_channel, ascending);
            if (resume_inside) {
                resume_inside_window(first_channel);
            }
            run_window(first_channel);
            if (stopRequested) {
                logger->info("Stop requested");
                break;
            }
        } else {
            // A plan applies no checkpoint: held on, it would set every further window back to its own.
            checkpoint.reset();
        }
        firstActiveFreqInd += static_cast<int64_t>(windowTiles);
        numFFTs = 0;
        if (stopRequested) {
            logger->info("Stop requested");
            break;
        }
    }

    if (!stopRequested) {
        // A finished pass is recorded with its reader past its last file, wherever the last window left it (a
        // resumed or plan-only pass may not have read to the end), so that the checkpoint loads and is the same for
        // every run.
        reader->skip_to_block(passes[passIndex].size(), 0);
        checkpoints->save(
            std::make_shared<Level0CheckpointInfo>(true, passIndex, 0, 0, true, 0, progress->value, 0, 0, 0, 0, 0.0, 0),
            CheckpointKind::PASS_END, reader);
    }
    // A checkpoint whose window had no channels left is not carried into the next pass.
    checkpoint.reset();
    logger->info("Done");
    progress->done = true;
}

bool Tiler0::select_channels(int64_t &first_channel) {
    numActiveChannels = 0;
    first_channel = -1;
    const double window_lo = static_cast<double>(firstActiveFreqInd) * gridHz;
    const double window_hi = static_cast<double>(firstActiveFreqInd + static_cast<int64_t>(windowTiles)) * gridHz;
    for (int64_t i = 0; i < numChannels; ++i) {
        const double centre = channel_freq_mhz(i) * 1e6;
        const double lo = centre - sampleRate * 0.5;
        const double hi = centre + sampleRate * 0.5;
        logger->trace("Channel {} frequency: {} - {} MHz", i, lo * 1e-6, hi * 1e-6);
        if (hi < window_lo || lo > window_hi) {
            continue;
        }
        if (first_channel < 0) {
            first_channel = i;
        }
        ++numActiveChannels;
        logger->trace("Using channel {}: frequency {}-{} MHz", i, lo * 1e-6, hi * 1e-6);
    }
    logger->info("active channels: [{}, {})", first_channel, first_channel + numActiveChannels);
    return numActiveChannels > 0;
}

void Tiler0::set_up_window(int64_t first_channel, bool ascending) {
    // The last window's buffers go first: held beside the new ones, they would take the stage beyond its budget.
    g2s.reset();
    tf.reset();
    iq.reset();
    read_first_header_of_pass();
    const GuppiHeader &first_header = block->header;
    const auto active = static_cast<double>(numActiveChannels);
    g2s = std::make_shared<GuppiToSpectrum>(static_cast<int64_t>(nfft), static_cast<int64_t>(overlap),
                                            numActiveChannels, static_cast<int64_t>(rowsPerBatch), ascending,
                                            secondsPerRow, bandLoHz, active * sampleRate, logger, enableIQ, pool);
    g2s->set_workers(pool);
    g2s->set_stop_flag(&stopRequested);
    tf = std::make_shared<Plane>(tileWriter, gridSec, gridHz, tileHeight, tileWidth);
    tf->set_workers(pool);
    tf->set_fill_beside(pool->workers() > 0);
    tf->set_active_tiles(firstActiveFreqInd, windowTiles);
    rowsWrittenBeside = pool->workers() > 0 && room_for_row_copies(budgetGb, windowTiles, windowMemory);
    if (enableIQ) {
        iq = std::make_shared<IQPlane>(iqWriter, gridSec, gridHz, tileHeight, tileWidth, static_cast<int64_t>(nfft),
                                       ascending);
        iq->set_workers(pool);
        iq->set_fill_beside(pool->workers() > 0);
        const double window_lo = static_cast<double>(firstActiveFreqInd) * gridHz;
        const double window_hi = static_cast<double>(firstActiveFreqInd + static_cast<int64_t>(windowTiles)) * gridHz;
        iqBaseTime = first_header.start_time;
        iq->set_active_channels(first_header.start_time, static_cast<uint64_t>(first_channel),
                                static_cast<uint64_t>(numActiveChannels), sampleRate, bandLoHz, window_lo, window_hi);
        set_front_end(passFileOffset);
    }
    timeStamp = first_header.start_time;
    g2s->header = first_header;
    g2s->headerFileIndex = 0;
    g2s->sampleShift = 0;
    currentTimeIndex = truncated((g2s->start_time() / gridSec).to_double());
    tf->set_time_index(currentTimeIndex);
    if (enableIQ) {
        iq->set_time_index(g2s->start_time());
    }
    sampleOffset = 0;
    writtenTimeIndex = INT64_MIN;
    blockInHand = 0;
    handlingOpen = false;
    lastBatch = PlacedBatch{};
    if (enableIQ) {
        // Until the first IQ row is closed, its rows can only be made again from the window's start.
        start_handling();
        capture(iqPoint, RESUME_WINDOW_START);
        handlingOpen = false;
    }
}

void Tiler0::set_front_end(int64_t fes) {
    currentFrontEnd = fes;
    iq->set_front_end_setting(fes);
}

void Tiler0::run_window(int64_t first_channel) {
    try {
        read_blocks(first_channel);
        if (!stopRequested) {
            finish_window();
        }
    } catch (const SpectraStopped &) {
        // A row left half made, also one held back for the window's last batch: the run ends here, and what it made
        // since the last checkpoint is not written.
        logger->info("Stop requested while making spectra");
    }
}

void Tiler0::read_blocks(int64_t first_channel) {
    while (!stopRequested) {
        if (limitNumFFTs != 0 && numFFTs >= limitNumFFTs) {
            logger->info("Limiting number of FFTs to {}", limitNumFFTs);
            break;
        }
        const int8_t in_hand = blockInHand;
        blockInHand = 0;
        if (in_hand == 0) {
            sampleOffset = 0;
            bool read = false;
            {
                Stage1StepTimer timer(Stage1Step::READING);
                read = reader->advance_block(true, first_channel, numActiveChannels);
            }
            report_read_problems();
            if (!read) {
                logger->debug("Completed reading input");
                break;
            }
            if (enableIQ) {
                set_front_end(passFileOffset + static_cast<int64_t>(reader->file_index()));
            }
            const PrecTime sample_time = block->header.time_of_sample(sampleOffset);
            if (sample_time != timeStamp) {
                const bool drop = handle_time_gap();
                logger->debug("Handled time gap. g2s->StartTime = {}", g2s->start_time().to_string());
                if (drop) {
                    continue;
                }
            } else {
                logger->debug("WITHIN: block start at {}, timeStamp = {}", sample_time.to_string(),
                              timeStamp.to_string());
            }
        }

        {
            Stage1StepTimer timer(Stage1Step::SPECTRA);
            g2s->load_block(block);
        }
        g2s->headerFileIndex = reader->file_index();
        if (in_hand == RESUME_BLOCK_LOADED) {
            // Inside a block the batch's offset was set from the last complete batch, not by the load.
            g2s->sampleShift = resumedSampleShift;
            g2s->headerFileIndex = resumedHeaderFileIndex;
        }
        log_block();

        const int64_t samples = block->header.samples_per_channel;
        while (true) {
            if (handlingOpen) {
                finish_handling(RESUME_BLOCK_LOADED);
            }
            checkpoints->collect(false);
            // Rows are checked one by one: a block of long spectra takes a while.
            if (stopRequested) {
                break;
            }
            if (limitNumFFTs != 0 && numFFTs >= limitNumFFTs) {
                logger->info("Limiting number of FFTs to {}", limitNumFFTs);
                break;
            }
            if (sampleOffset + g2s->fftSampNeeded > samples) {
                break;
            }
            fft_rows();
            progress->value = progress->value + windowBandHz * secondsPerRow;
        }
        const int64_t rest = samples - sampleOffset;
        if (rest != 0) {
            logger->trace("Handle {} unprocessed samples", rest);
            Stage1StepTimer timer(Stage1Step::SPECTRA);
            g2s->keep_leftover(sampleOffset, std::min(rest, static_cast<int64_t>(nfft) - g2s->fftSamp));
        }
        timeStamp = block->header.time_of_sample(samples);
    }
}

void Tiler0::finish_window() {
    // A checkpoint of a row closed here would be followed at once by the window's own.
    start_handling();
    if (g2s->currentRow != 0) {
        addPartialBatch();
    }
    handlingOpen = false;
    if (replaying()) {
        throw std::runtime_error(fmt::format("Window ended in time row {} before reaching checkpoint row {}",
                                             currentTimeIndex, writtenTimeIndex));
    }
    checkpoints->start_held();
    if (enableIQ && iq->has_data()) {
        logger->debug("Save last iq tiles to disk");
        iq->save_tiles_in_background();
        iq->recycle_tiles();
    }
    if (tf->has_data()) {
        logger->debug("Save last tiles to disk");
        tf->save_tiles();
        update_power_bounds(tf);
        checkpoints->save(std::make_shared<Level0CheckpointInfo>(
                              false, passIndex, static_cast<uint64_t>(firstActiveFreqInd), windowTiles, true,
                              static_cast<uint64_t>(currentTimeIndex), progress->value, 0, 0, 0, 0, 0.0, 0),
                          CheckpointKind::WINDOW_END, reader);
        tf->recycle_tiles();
    }
}

void Tiler0::fft_rows() {
    logger->trace("FFTs for samps {}", sampleOffset);
    logger->trace("    row {}, time = {}", g2s->currentRow, timeStamp.to_string());
    bool batch_full = false;
    {
        Stage1StepTimer timer(Stage1Step::SPECTRA);
        g2s->fft_row(sampleOffset, batch_full);
    }
    if (batch_full) {
        if (!handlingOpen) {
            start_handling();
        }
        addCompleteBatch();
    }
    ++numFFTs;
}

void Tiler0::make_held_rows() {
    if (g2s->held_rows() != 0) {
        Stage1StepTimer timer(Stage1Step::SPECTRA);
        g2s->make_held_rows();
    }
}

int Tiler0::place_spectrogram(uint64_t rows, double bandwidth) {
    make_held_rows();
    Stage1StepTimer timer(Stage1Step::GRIDDING);
    return tf->addSpectrum(g2s, rows, bandwidth);
}

int Tiler0::place_iq(uint64_t rows, double span) {
    make_held_rows();
    Stage1StepTimer timer(Stage1Step::GRIDDING);
    return iq->addSpectrum(g2s, rows, span);
}

void Tiler0::remember_batch(int64_t rows) {
    lastBatch.rows = rows;
    lastBatch.unix_start_sec = g2s->header.unix_start_sec;
    lastBatch.start_sample = g2s->header.start_sample;
    lastBatch.sample_rate = g2s->header.sample_rate;
    lastBatch.sample_shift = g2s->sampleShift;
}

void Tiler0::addCompleteBatch() {
    logger->debug("Adding complete batch of spectrum to tiles at time {}", g2s->start_time().to_string());
    remember_batch(static_cast<int64_t>(rowsPerBatch));
    int result = place_spectrogram(rowsPerBatch, 0);
    if (result == NEXT_TIME_ROW) {
        logger->debug("tf.addCompleteBatch: saveFilledTiles");
        result = saveFilledTiles(rowsPerBatch);
    }
    if (result != 0) {
        throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", result));
    }
    if (enableIQ) {
        logger->debug("Adding complete batch of iq to tiles at time {}", g2s->start_time().to_string());
        result = place_iq(rowsPerBatch, 0);
        if (result == NEXT_TIME_ROW) {
            logger->debug("iq.addCompleteBatch: saveFilledTiles");
            result = close_iq_row_and_place(rowsPerBatch);
        }
        if (result != 0) {
            throw std::runtime_error(fmt::format("iq.addSpectrum: unexpected return value {}", result));
        }
    }
    g2s->sampleShift = sampleOffset - static_cast<int64_t>(overlap);
}

void Tiler0::addPartialBatch() {
    const auto rows = static_cast<uint64_t>(g2s->currentRow);
    logger->debug("adding partial batch at time {} with only {} of {} rows", g2s->start_time().to_string(), rows,
                  rowsPerBatch);
    remember_batch(static_cast<int64_t>(rows));
    int result = place_spectrogram(rows, 0);
    if (result == NEXT_TIME_ROW) {
        logger->debug("tf.addPartialBatch: saveFilledTiles");
        result = saveFilledTiles(rows);
    }
    if (result != 0) {
        throw std::runtime_error(fmt::format("tf.addSpectrum final pass: unexpected return value: {}", result));
    }
    if (enableIQ) {
        result = place_iq(rows, 0);
        if (result == NEXT_TIME_ROW) {
            logger->debug("iq.addPartialBatch: saveFilledTiles");
            result = close_iq_row_and_place(rows);
        }
        if (result != 0) {
            throw std::runtime_error(fmt::format("iq.addSpectrum final pass: unexpected return value: {}", result));
        }
    }
    g2s->reset_batch();
}

int Tiler0::close_iq_row_and_place(uint64_t rows) {
    checkpoints->start_held();
    iq->save_tiles_in_background();
    iq->recycle_tiles();
    iq->advance_time_index();
    iqCrossed = true;
    iqSeeded = true;
    return place_iq(rows, 0);
}

int Tiler0::saveFilledTiles(uint64_t rows) {
    logger->debug("save tiles to disk for time {} = index {}", g2s->start_time().to_string(), currentTimeIndex);
    close_time_row(currentTimeIndex + 1);
    tfSeeded = true;
    return place_spectrogram(rows, 0);
}

void Tiler0::close_time_row(int64_t next_time_index) {
    if (replaying()) {
        // A resume that rebuilds rows from further back: this row is on disk already.
        logger->debug("Time row {} was written before the checkpoint", currentTimeIndex);
    } else {
        checkpoints->start_held();
        if (rowsWrittenBeside) {
            tf->save_tiles_in_background();
        } else {
            tf->save_tiles();
        }
        update_power_bounds(tf);
        tfCrossed = true;
    }
    currentTimeIndex = next_time_index;
    tf->recycle_tiles();
    tf->set_time_index(currentTimeIndex);
}

void Tiler0::update_power_bounds(const std::shared_ptr<Plane> &plane) {
    const auto [min_power, max_power] = plane->get_power_range();
    collection->bounds.power.min = std::min(collection->bounds.power.min, min_power);
    collection->bounds.power.max = std::max(collection->bounds.power.max, max_power);
}

void Tiler0::log_block() {
    logger->trace("Expected Current Time: {}", timeStamp.to_string());
    logger->trace("    Successfully read block {}", reader->block_index());
    logger->trace("    samples/chan/pol: {}", block->header.samples_per_channel);
    logger->trace("    File pos: {}", reader->file_pos());
    logger->trace("    FFT batch row ({} total): {}", rowsPerBatch, g2s->currentRow);
    logger->trace("    Samples needed for this FFT row: {}", g2s->fftSampNeeded);
    logger->trace("    Start time for this FFT batch: {}", g2s->start_time().to_string());
}

bool Tiler0::handle_time_gap() {
    start_handling();
    const PrecTime block_start = block->header.start_time;
    const TimeGap gap = plan_time_gap(block_start, timeStamp, sampleRate, fftStep, g2s->fftSampNeeded, gridSec);
    logger->debug("Handle time gap: {} vs {} = {} secs = {} samples", block_start.to_string(), timeStamp.to_string(),
                  gap.seconds, gap.samples);
    if (gap.step == TimeGapStep::DROP_BLOCK) {
        logger->warn("Negative sample gap: {} samples. Dropping block", gap.samples);
        handlingOpen = false;
        return true;
    }
    if (gap.step == TimeGapStep::ZERO_FILL) {
        logger->warn("Adding {} zeros to rawSplitBlock", gap.samples);
        g2s->zero_fill(gap.samples);
        sampleOffset = 0;
        timeStamp = block_start;
        finish_handling(RESUME_BLOCK_PENDING);
        return false;
    }
    logger->warn("sample gap big enough to fill current FFT row");
    {
        Stage1StepTimer timer(Stage1Step::SPECTRA);
        g2s->zero_fill(g2s->fftSampNeeded);
    }
    fft_rows();
    if (gap.step == TimeGapStep::COMPLETE_ROW) {
        logger->warn("sample gap == fftSampNeeded");
        finish_handling(RESUME_BLOCK_PENDING);
        return false;
    }

    // Rows still in the batch are placed before either grid leaves its time row, so that none is lost.
    const int64_t new_iq_index = enableIQ ? truncated(((block_start - iqBaseTime) / gridSec).to_double()) : INT64_MIN;
    const bool grid_moves = currentTimeIndex < gap.new_time_index || (enableIQ && iq->time_index() < new_iq_index);
    if (gap.rows != 0 || grid_moves) {
        if (gap.rows != 0) {
            logger->warn("row gap: {} rows. fftSampNeeded = {}", gap.rows, g2s->fftSampNeeded);
        }
        if (g2s->currentRow != 0) {
            logger->warn("currentRow != 0, so we need to complete the current batch");
            addPartialBatch();
            take_block_header();
        }
    }
    if (currentTimeIndex < gap.new_time_index) {
        logger->warn("currentTimeIndex < newTimeIndex: {} < {}", currentTimeIndex, gap.new_time_index);
        close_time_row(gap.new_time_index);
        tfSeeded = false;
        g2s->reset_batch();
        take_block_header();
    }
    // The IQ grid has its own origin (the pass's start), so a gap can move it without moving the spectrogram's; its
    // row is closed only when the gap leaves it, as a second record of one IQ tile would be lost in the merge.
    if (enableIQ && iq->time_index() < new_iq_index) {
        logger->warn("IQ time row {} < {}", iq->time_index(), new_iq_index);
        checkpoints->start_held();
        iq->save_tiles_in_background();
        iq->recycle_tiles();
        iq->set_time_index(block_start);
        iqCrossed = true;
        iqSeeded = false;
    }
    finish_handling(RESUME_BLOCK_PENDING);
    return false;
}

void Tiler0::take_block_header() {
    g2s->header = block->header;
    g2s->headerFileIndex = reader->file_index();
    g2s->sampleShift = 0;
}

void Tiler0::report_read_problems() {
    const auto &problems = reader->problems();
    for (; problemsReported < problems.size(); ++problemsReported) {
        const GuppiReadProblem &p = problems[problemsReported];
        logger->error("Raw file {}: {} at block {} (offset {}); {} bytes skipped, the rest of the file is left out",
                      p.file_name, guppi_problem_label(p.kind), p.block_index, p.file_offset, p.bytes_skipped);
        if (readProblemObserver) {
            readProblemObserver(p);
        }
    }
}

// ---- Resume bookkeeping ----------------------------------------------------------------------------------------
//
// A checkpoint is taken when a spectrogram time row has been written. The rows then in memory are the new
// spectrogram row, which holds only the tail of the batch that closed the old one, and (with IQ) the IQ row, whose
// grid has another origin and which holds everything since the IQ row began. So the checkpoint records the point at
// which the IQ row began (or, without IQ, the checkpoint's own point): the spectrum maker's pending samples, the
// block and sample, and the batch whose tail started the row. A resume places that batch again and reads on from
// there; spectrogram rows before the checkpoint's row are then made again in memory but not written.

void Tiler0::start_handling() {
    ++handlingCount;
    handlingOpen = true;
    tfCrossed = false;
    tfSeeded = false;
    iqCrossed = false;
    iqSeeded = false;
}

void Tiler0::finish_handling(int8_t kind) {
    // What a checkpoint records of the spectrum maker (pending samples, rows) is complete only once its held rows
    // are made.
    make_held_rows();
    handlingOpen = false;
    if (enableIQ && iqCrossed) {
        capture(iqPoint, kind);
        iqPoint.replace_iq = iqSeeded;
        if (iqSeeded) {
            iqPoint.iq_rows.resize(2);
            for (size_t p = 0; p < 2; ++p) {
                g2s->iq_rows[p].copyTo(iqPoint.iq_rows[p]);
            }
        }
    }
    if (tfCrossed) {
        save_intra_pass_checkpoint(kind);
    }
}

void Tiler0::capture(Stage1ResumePoint &point, int8_t kind, bool with_pending) const {
    point.kind = kind;
    point.block_file_index = reader->file_index();
    point.block_count = reader->block_index();
    point.sample_offset = sampleOffset;
    point.fft_samp = g2s->fftSamp;
    for (size_t p = 0; p < 2; ++p) {
        if (g2s->fftSamp > 0 && with_pending) {
            g2s->fft_input[p].colRange(0, static_cast<int>(g2s->fftSamp)).copyTo(point.pending[p]);
        } else {
            point.pending[p].release();
        }
    }
    point.sample_shift = g2s->sampleShift;
    point.header_file_index = g2s->headerFileIndex;
    point.time_index = currentTimeIndex;
    point.num_ffts = numFFTs;
    point.progress = progress->value;
    point.iq_time_index = iq ? iq->time_index() : 0;
    point.iq_front_end = currentFrontEnd;
    point.replace_rows = lastBatch.rows;
    point.replace_iq = false;
    point.replace_unix_start_sec = lastBatch.unix_start_sec;
    point.replace_start_sample = lastBatch.start_sample;
    point.replace_sample_rate = lastBatch.sample_rate;
    point.replace_sample_shift = lastBatch.sample_shift;
    point.iq_rows.clear();
    point.handling = handlingCount;
}

void Tiler0::save_intra_pass_checkpoint(int8_t kind) {
    make_held_rows();
    // The checkpoint before lands first: its rows buffer is about to be reused.
    checkpoints->collect(true);
    const Stage1ResumePoint *point = nullptr;
    bool replace_spectrogram = false;
    // Without IQ the checkpoint's own point is taken now, so its pending samples are read from the spectrum maker
    // as they are encoded rather than copied first.
    const std::array<cv::Mat, 2> *pending = &g2s->fft_input;
    if (enableIQ) {
        point = &iqPoint;
        pending = &iqPoint.pending;
        replace_spectrogram = tfSeeded && iqPoint.handling == handlingCount;
    } else {
        capture(tfPoint, kind, false);
        point = &tfPoint;
        replace_spectrogram = tfSeeded;
    }
    auto info = std::make_shared<Level0CheckpointInfo>(
        false, passIndex, static_cast<uint64_t>(firstActiveFreqInd), windowTiles, false,
        static_cast<uint64_t>(currentTimeIndex), progress->value, static_cast<uint64_t>(point->sample_offset),
        point->header_file_index, static_cast<uint64_t>(std::max<int64_t>(point->block_count - 1, 0)),
        point->replace_sample_shift, bandLoHz, static_cast<uint64_t>(numActiveChannels));
    if (replace_spectrogram) {
        info->power_rows = checkpoints->rows_to_hold(g2s->spec_rows);
    }
    if (point->replace_iq) {
        // A later IQ row is captured into new matrices, so these stay as they are while the checkpoint is written.
        info->iq_rows = point->iq_rows;
    }
    info->resume_state = point->encode(*pending, numActiveChannels, replace_spectrogram, currentTimeIndex);
    checkpoints->save(std::move(info), CheckpointKind::INTRA_PASS, reader);
}

void Tiler0::resume_inside_window(int64_t first_channel) {
    logger->info("Intra-pass checkpoint. Skip ahead");
    const std::shared_ptr<Level0CheckpointInfo> held = std::move(checkpoint);
    checkpoint.reset();
    if (held->resume_state.empty()) {
        // A checkpoint without the stage's own record: the window is made again from its start, and the rows that
        // are on disk already are not written twice.
        logger->warn("Checkpoint holds no resume record: the window is made again from its start");
        writtenTimeIndex = static_cast<int64_t>(held->time_index);
        return;
    }
    const fb::Stage1Resume &r = checked_stage1_resume(held->resume_state, passes[passIndex].size(), rowsPerBatch);
    const auto rows = static_cast<uint64_t>(r.replace_rows());

    // The batch whose tail started the rows in memory, placed again into fresh tiles.
    if (r.replace_spectrogram() || (r.replace_iq() && enableIQ)) {
        g2s->header.unix_start_sec = r.replace_unix_start_sec();
        g2s->header.start_sample = r.replace_start_sample();
        g2s->header.sample_rate = r.replace_sample_rate();
        g2s->sampleShift = r.replace_sample_shift();
        if (r.replace_spectrogram()) {
            if (held->power_rows.size() != g2s->spec_rows.size() || held->power_rows.type() != g2s->spec_rows.type()) {
                throw std::runtime_error("Checkpoint power rows do not fit the window");
            }
            held->power_rows.copyTo(g2s->spec_rows);
            tf->set_time_index(r.written_time_index());
            const int result = place_spectrogram(rows, 0);
            if (result != 0) {
                throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", result));
            }
        }
        if (r.replace_iq() && enableIQ) {
            if (held->iq_rows.size() != 2) {
                throw std::runtime_error("Checkpoint IQ rows do not fit the window");
            }
            for (size_t p = 0; p < 2; ++p) {
                if (held->iq_rows[p].size() != g2s->iq_rows[p].size() ||
                    held->iq_rows[p].type() != g2s->iq_rows[p].type()) {
                    throw std::runtime_error("Checkpoint IQ rows do not fit the window");
                }
                held->iq_rows[p].copyTo(g2s->iq_rows[p]);
            }
            set_iq_time_index(r.iq_time_index());
            set_front_end(r.iq_front_end());
            const int result = place_iq(rows, 0);
            if (result != 0) {
                throw std::runtime_error(fmt::format("iq.addSpectrum: unexpected return value {}", result));
            }
        }
    }

    // The driver and the spectrum maker as they stood at that point.
    currentTimeIndex = r.time_index();
    tf->set_time_index(currentTimeIndex);
    writtenTimeIndex = r.written_time_index();
    if (enableIQ) {
        set_iq_time_index(r.iq_time_index());
        set_front_end(r.iq_front_end());
    }
    numFFTs = r.num_ffts();
    progress->value = r.progress();
    restore_spectrum_maker(r);
    if (r.kind() != RESUME_WINDOW_START) {
        reader->rewind();
        // Only the window's channels, as the ordinary reads of the block loop take them.
        if (!reader->skip_to_block(r.block_file_index(), r.block_count(), first_channel, numActiveChannels)) {
            throw std::runtime_error("Failed to skip to block for checkpoint");
        }
        report_read_problems();
        if (block->shape[0] != numActiveChannels) {
            throw std::runtime_error(fmt::format("Checkpoint block holds {} channels, not the window's {}",
                                                 block->shape[0], numActiveChannels));
        }
        sampleOffset = r.sample_offset();
        if (sampleOffset < 0 || sampleOffset > block->header.samples_per_channel) {
            throw std::runtime_error(fmt::format("Checkpoint sample offset {} is outside its block", sampleOffset));
        }
        blockInHand = r.kind();
        resumedSampleShift = r.sample_shift();
        resumedHeaderFileIndex = r.header_file_index();
        timeStamp = block->header.time_of_sample(sampleOffset);
    }
}

void Tiler0::restore_spectrum_maker(const fb::Stage1Resume &r) {
    const int64_t pending = r.fft_samp();
    if (pending < 0 || pending > static_cast<int64_t>(nfft)) {
        throw std::runtime_error(fmt::format("Checkpoint holds {} pending samples", pending));
    }
    g2s->reset_batch();
    g2s->fftSamp = pending;
    g2s->fftSampNeeded = static_cast<int64_t>(nfft) - pending;
    const flatbuffers::Vector<uint8_t> *bytes[2] = {r.pending_pol0(), r.pending_pol1()};
    const size_t expected = static_cast<size_t>(numActiveChannels) * static_cast<size_t>(pending) * sizeof(cv::Vec2f);
    for (size_t p = 0; p < 2; ++p) {
        const size_t held = bytes[p] ? bytes[p]->size() : 0;
        if (held != expected) {
            throw std::runtime_error(
                fmt::format("Checkpoint pending samples of {} bytes, expected {}", held, expected));
        }
        if (pending == 0) {
            continue;
        }
        const cv::Mat samples(static_cast<int>(numActiveChannels), static_cast<int>(pending), CV_32FC2,
                              const_cast<uint8_t *>(bytes[p]->data()));
        samples.copyTo(g2s->fft_input[p].colRange(0, static_cast<int>(pending)));
    }
    g2s->sampleShift = r.sample_shift();
    g2s->headerFileIndex = r.header_file_index();
}

void Tiler0::set_iq_time_index(int64_t ti) {
    // The row is found from its time, half a row in (clear of rounding at its edges), not by stepping row by row: a
    // damaged record could name any 64-bit row. Rows whose time no clock reaches are refused first.
    const double offset_sec = gridSec.to_double() * (static_cast<double>(ti) + 0.5);
    if (ti < 0 || !(offset_sec < 1e15)) {
        throw std::runtime_error(fmt::format("Checkpoint IQ time row {} lies outside the pass", ti));
    }
    iq->set_time_index(iqBaseTime + offset_sec);
    if (iq->time_index() != ti) {
        throw std::runtime_error(fmt::format("Checkpoint IQ time row {} lies before the pass", ti));
    }
}

} // namespace zelvane
