// Stage one's planning arithmetic: memory budget, active tiles, passes and the first step of a time gap.
#include "zelvane/server/level_0/stage1_plan.h"

#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/level_0/guppi_read_ahead.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace zelvane {

float plan_memory_budget(int32_t method, float limit, float available_gb,
                         const std::shared_ptr<spdlog::logger> &logger) {
    const float a = available_gb;
    const float v = limit;
    float budget = 0.0f;
    switch (static_cast<MemoryLimitMethod>(method)) {
    case MemoryLimitMethod::PERCENT_USED:
        budget = a * std::min(v / 100.0f, 0.8f);
        logger->info("Using {}% of available memory: {} GB", v, budget);
        break;
    case MemoryLimitMethod::PERCENT_FREE:
        budget = a * std::min((100.0f - v) / 100.0f, 0.8f);
        logger->info("Using {}% of available memory: {} GB", 100.0f - v, budget);
        break;
    case MemoryLimitMethod::GB_USED:
        budget = std::min(0.8f * a, v);
        logger->info("Using {} GB of available memory: {} GB", v, budget);
        break;
    case MemoryLimitMethod::GB_FREE:
        budget = std::min(0.8f * a, a - v);
        logger->info("Using {} GB of available memory: {} GB", v, budget);
        break;
    default:
        throw std::runtime_error("Invalid memory limit method");
    }
    // NaN (from a NaN setting) fails this test as well as a negative budget does.
    if (!(budget > 0.0f)) {
        throw std::runtime_error("Not enough memory available");
    }
    return budget;
}

uint64_t active_tile_count(double budget_gb, uint64_t tile_height, uint64_t tile_width, bool enable_iq) {
    const double bytes_per_pixel = enable_iq ? 22.0 : 5.0;
    const double tiles =
        budget_gb * 1e9 / (static_cast<double>(tile_height) * bytes_per_pixel * static_cast<double>(tile_width));
    if (!(tiles >= 1.0)) {
        return 1;
    }
    // A budget beyond what 64 bits count is still one (very wide) window.
    if (tiles >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(tiles);
}

WindowMemory window_memory(uint64_t tile_height, uint64_t tile_width, bool enable_iq, int64_t block_bytes,
                           int64_t channels, int64_t block_samples_per_channel, uint64_t nfft, uint64_t rows_per_batch,
                           double channel_hz, double grid_hz, size_t encode_slots) {
    WindowMemory memory;
    const double pixels = static_cast<double>(tile_height) * static_cast<double>(tile_width);
    // With IQ, a row of IQ tiles is also held as 8-bit copies (four channels and the mask) while it is written.
    memory.tile_bytes = pixels * (enable_iq ? 22.0 + 5.0 : 5.0);
    memory.tile_copy_bytes = pixels * TILE0_COPY_BYTES;
    const double bins = static_cast<double>(nfft);
    const double rows = static_cast<double>(rows_per_batch);
    // Raw bytes, and two polarisations of complex floats per sample once decoded.
    const double block = static_cast<double>(block_bytes) / static_cast<double>(std::max<int64_t>(channels, 1)) +
                         static_cast<double>(block_samples_per_channel) * 2.0 * 8.0;
    // Spectrum maker: the batch's dB rows, the copy the gridding fills tiles from while the next batch is made and
    // the copy a checkpoint holds while it is written, and its coverage rows; the pending input of both
    // polarisations, a polarisation's DFT output and the pending samples a checkpoint records. With IQ, the complex
    // rows of both polarisations, the copy kept for resuming and about three more a checkpoint may hold.
    const double power_rows = rows * bins * 4.0;
    const double iq_rows = enable_iq ? rows * bins * 2.0 * 8.0 : 0.0;
    const double batch = 3.0 * power_rows + rows * bins + (2.0 + 1.0 + 2.0) * bins * 8.0 + 5.0 * iq_rows;
    // The next block is read ahead while spectra are made of this one: its decoded samples.
    const double read_ahead = static_cast<double>(block_samples_per_channel) * 2.0 * 8.0;
    memory.per_channel_bytes = block + read_ahead + batch;
    // A held row: a DFT input of each polarisation more, and a row of the second polarisation's power.
    memory.held_input_bytes = bins * 2.0 * 8.0;
    memory.held_share_bytes = bins * 4.0;
    memory.unheld_bytes = bins * 8.0;
    memory.unheld_few_bytes = bins * 2.0 * 8.0;
    // Each encoding slot holds one tile's images: 8-bit image, coverage region and PNG bytes; for IQ tiles also the
    // four-channel image, real and imaginary parts, magnitude and phase of both polarisations.
    const double slots = static_cast<double>(encode_slots);
    memory.fixed_bytes = slots * pixels * (4.0 + (enable_iq ? 38.0 : 0.0));
    // Each thread making spectra: its own DFT input and output and the DFT's work buffers; short rows go several to
    // one DFT call, whose input and output then take up to HELD_DFT_SAMPLES values. And the piece of raw bytes the
    // read-ahead decodes at a time.
    memory.fixed_bytes += slots * bins * (8.0 + 8.0 + 12.0);
    const auto dft_values = static_cast<double>(GuppiToSpectrum::HELD_DFT_SAMPLES);
    memory.fixed_bytes += slots * std::max(0.0, dft_values - bins) * 2.0 * 8.0;
    memory.fixed_bytes += static_cast<double>(GuppiReadAhead::PIECE_BYTES);
    memory.channel_hz = channel_hz;
    memory.grid_hz = grid_hz;
    memory.channels = channels;
    memory.threads = static_cast<int64_t>(encode_slots) + 1;
    memory.bins = static_cast<int64_t>(nfft);
    memory.rows_per_batch = static_cast<int64_t>(std::max<uint64_t>(rows_per_batch, 1));
    return memory;
}

size_t stage1_encode_slots(const OrderedParallelRunner &pool) {
    return std::min(pool.workers() + 1, STAGE1_ENCODE_SLOTS);
}

double window_channels(uint64_t tiles, const WindowMemory &memory) {
    if (!(memory.channel_hz > 0.0)) {
        return 0.0;
    }
    // A window as wide as k channels whose edges fall on channel edges takes k channels and the two that only touch
    // it; one whose edges fall inside channels takes at most that many.
    const double width = static_cast<double>(tiles) * memory.grid_hz / memory.channel_hz;
    double active = std::floor(width * (1.0 + 1e-12)) + 2.0;
    if (memory.channels > 0) {
        active = std::min(active, static_cast<double>(memory.channels));
    }
    return active;
}

double window_bytes(uint64_t tiles, const WindowMemory &memory) {
    const double active = window_channels(tiles, memory);
    double spectra = active * memory.per_channel_bytes;
    if (active >= 1.0) {
        // Rows held back as the spectrum maker holds them: enough to give each thread a transform, or enough values
        // for a hand-out of their own, within a batch. Only the former keep their input beside the block's, and only
        // too few (row, channel) pairs to share among the threads put the second polarisation's power aside.
        const auto n = static_cast<int64_t>(active);
        const GuppiToSpectrum::HeldRows rule =
            GuppiToSpectrum::held_rows_for(n, memory.bins, memory.rows_per_batch, memory.threads);
        const int64_t held = rule.limit;
        if (held > 1) {
            const int64_t room = rule.room;
            const bool shares = held * n < 2 * memory.threads;
            spectra += active * (static_cast<double>(room - 1) * memory.held_input_bytes +
                                 (shares ? static_cast<double>(held) * memory.held_share_bytes : 0.0));
        } else {
            spectra += active * (memory.unheld_bytes + (n < 2 * memory.threads ? memory.unheld_few_bytes : 0.0));
        }
    }
    return static_cast<double>(tiles) * memory.tile_bytes + spectra + memory.fixed_bytes;
}

namespace {

// The tiles a window of `tiles` holds at most: never more than the band has.
uint64_t tiles_held(uint64_t tiles, const WindowMemory &memory) {
    if (memory.channels <= 0 || !(memory.channel_hz > 0.0) || !(memory.grid_hz > 0.0)) {
        return tiles;
    }
    const double band_tiles =
        std::ceil(static_cast<double>(memory.channels) * memory.channel_hz / memory.grid_hz) + 2.0;
    return std::min<uint64_t>(tiles, static_cast<uint64_t>(band_tiles));
}

} // namespace

bool room_for_row_copies(double budget_gb, uint64_t tiles, const WindowMemory &memory) {
    const uint64_t held = tiles_held(tiles, memory);
    return window_bytes(held, memory) + static_cast<double>(held) * memory.tile_copy_bytes <= budget_gb * 1e9;
}

uint64_t fit_window_tiles(double budget_gb, uint64_t tiles, const WindowMemory &memory) {
    const double budget = budget_gb * 1e9;
    const auto needed = [&memory](uint64_t n) { return window_bytes(n, memory); };
    if (!(memory.channel_hz > 0.0) || !(memory.grid_hz > 0.0)) {
        return std::max<uint64_t>(tiles, 1);
    }
    // A window never holds more tiles than the band has, so when those fit, the width stays as it is.
    const uint64_t width = std::max<uint64_t>(tiles, 1);
    uint64_t hi = tiles_held(width, memory);
    if (needed(hi) <= budget) {
        return width;
    }
    uint64_t lo = 1;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (needed(mid) <= budget) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

std::vector<std::vector<std::string>> group_passes(const std::vector<RawFileBand> &files) {
    std::vector<std::vector<std::string>> passes;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i == 0 || files[i].obsfreq_mhz != files[i - 1].obsfreq_mhz) {
            passes.emplace_back();
        }
        passes.back().push_back(files[i].path);
    }
    return passes;
}

std::string raw_file_path(const std::string &input_dir, const std::string &filename) {
    // Raw file names come from the archive's catalogue: a name that could leave the downloads folder is refused.
    const std::filesystem::path name(filename);
    if (filename.empty() || name.has_parent_path() || name.is_absolute() || filename == "." || filename == "..") {
        throw std::runtime_error(fmt::format("Invalid raw file name {}", filename));
    }
    return (std::filesystem::path(input_dir) / name).string();
}

std::vector<std::vector<std::string>> read_pass_list(const std::string &input_dir, const std::vector<IQFile> &iq_files,
                                                     bool swap_iq, bool inv_chan_order,
                                                     const std::shared_ptr<spdlog::logger> &logger) {
    std::vector<RawFileBand> bands;
    bands.reserve(iq_files.size());
    for (const IQFile &file : iq_files) {
        RawFileBand band;
        band.path = raw_file_path(input_dir, file.filename);
        GuppiReader reader(band.path, swap_iq, inv_chan_order);
        if (!reader.advance_block(false, 0, 0)) {
            logger->error("Failed to read first header of {}", band.path);
            throw std::runtime_error(fmt::format("Failed to read first header! {}", band.path));
        }
        band.obsfreq_mhz = reader.get_block_ptr()->header.OBSFREQ;
        bands.push_back(std::move(band));
    }
    return group_passes(bands);
}

TimeGap plan_time_gap(const PrecTime &block_start, const PrecTime &expected, double sample_rate, int64_t fft_step,
                      int64_t fft_samp_needed, const PrecTime &grid_sec) {
    TimeGap gap;
    gap.seconds = (block_start - expected).to_double();
    gap.samples = std::llround(gap.seconds * sample_rate);
    gap.new_time_index = static_cast<int64_t>(std::trunc((block_start / grid_sec).to_double()));
    if (gap.samples < 0) {
        gap.step = TimeGapStep::DROP_BLOCK;
        return gap;
    }
    gap.rows = gap.samples / fft_step;
    if (gap.samples < fft_samp_needed) {
        gap.step = TimeGapStep::ZERO_FILL;
    } else if (gap.samples == fft_samp_needed) {
        gap.step = TimeGapStep::COMPLETE_ROW;
    } else {
        gap.step = TimeGapStep::COMPLETE_AND_SKIP;
    }
    return gap;
}

} // namespace zelvane
