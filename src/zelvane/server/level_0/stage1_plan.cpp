// Stage one's planning arithmetic: memory budget, active tiles, passes and the first step of a time gap.
#include "zelvane/server/level_0/stage1_plan.h"

#include "zelvane/common/zlc_metadata.h"
#include "zelvane/server/level_0/guppi_reader.h"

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
