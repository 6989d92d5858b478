// Building a job's collection description.
#include "zelvane/server/engine/job/collection_preparation.h"

#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/engine/local_raw_files.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/guppi_to_spectrum.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

constexpr int32_t TILE_PIXELS = 1024;

} // namespace

// The FFT length for a requested frequency resolution. The negated comparisons reject NaN as well
// as zero and negatives. Example: a sample rate of 1,000,000 Hz and a bin size of 3 Hz give a
// quotient of floor(333333.3) = 333333. Its bit width is 19, so the result is 2^19 = 524288, an
// actual bin of about 1.907 Hz. A quotient that is already a power of two, such as 1024, has a bit
// width of 11 and so gives 2048.
uint64_t nfft_for_bin_size(const double &bin_size, const double &sample_rate) {
    if (!(bin_size > 0.0)) {
        throw std::invalid_argument(
            fmt::format("The frequency resolution must be a positive number of Hz, not {}", bin_size));
    }
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate)) {
        throw std::invalid_argument(
            fmt::format("The sample rate must be a positive number of Hz, not {}", sample_rate));
    }
    // floor keeps the quotient whole before the cast. An infinite bin size gives 0 here, so the
    // length is 1 << 0 = 1.
    const double quotient = std::floor(sample_rate / bin_size);
    // The FFT length is a power of two above the quotient; beyond 2^62 it would not fit the description's fields.
    if (quotient >= std::ldexp(1.0, 62)) {
        throw std::invalid_argument(fmt::format(
            "A frequency resolution of {} Hz is too fine for a sample rate of {} Hz", bin_size, sample_rate));
    }
    const auto q = static_cast<uint64_t>(quotient);
    // bit_width(0) is 0, so a resolution coarser than the sample rate yields 1. check_spectrum_fft
    // refuses that case for spectra.
    return uint64_t{1} << std::bit_width(q);
}

uint64_t fft_overlap(uint64_t nfft) {
    return nfft / 2;
}

// The rate, length and overlap are all derived from the same params. job_collection_id,
// init_collection_metadata and initialize_zlc_metadata all call this, so they agree on nfft and
// overlap.
JobFft job_fft(const JobParams &params) {
    const double rate = job_sample_rate(params);
    const uint64_t nfft = nfft_for_bin_size(params.desired_bin_size, rate);
    return JobFft{rate, nfft, fft_overlap(nfft)};
}

void check_spectrum_fft(const JobParams &params) {
    const JobFft fft = job_fft(params);
    // MIN_NFFT is the least length stage one's spectra accept. The message names the sample rate
    // as the coarsest usable resolution, since a bin equal to the rate gives a quotient of 1 and
    // so an nfft of 2.
    if (fft.nfft < static_cast<uint64_t>(GuppiToSpectrum::MIN_NFFT)) {
        throw std::invalid_argument(fmt::format(
            "A frequency resolution of {} Hz is coarser than the sample rate of {} Hz: it gives {} FFT point, and "
            "spectra need at least {}. Choose a resolution of at most {} Hz",
            static_cast<double>(params.desired_bin_size), fft.sample_rate, fft.nfft, GuppiToSpectrum::MIN_NFFT,
            fft.sample_rate));
    }
}

double hz_per_pixel(const ZLCMetadata &collection) {
    return collection.gridHz / collection.tileSize.width;
}

// Only the first file sets the rate. job_raw_files and initialize_zlc_metadata then hold every
// other file and block to it.
double job_sample_rate(const JobParams &params) {
    if (params.files.empty()) {
        throw std::invalid_argument("A job needs at least one raw file");
    }
    const auto &first = *params.files.begin();
    // An infinite tbin would give a rate of 0, and NaN fails the comparison, so both are refused
    // here with the file named.
    if (!(first->tbin > 0.0) || !std::isfinite(first->tbin)) {
        throw std::invalid_argument(
            fmt::format("The catalogue gives {} a sample time of {} s; it must be a positive number",
                        first->download_link, first->tbin));
    }
    return 1.0 / first->tbin;
}

std::vector<IQFile> job_raw_files(const JobParams &params) {
    const double rate = job_sample_rate(params);
    std::vector<IQFile> files;
    for (const auto &file : params.files) {
        // A tolerance of 1e-5 Hz on the derived rate. The first file is also checked, against
        // itself, so its tbin is tested here too. Files are listed in the order params.files holds
        // them.
        if (!(file->tbin > 0.0) || std::fabs(rate - 1.0 / file->tbin) > 1e-5) {
            throw std::runtime_error("Sample rate is inconsistent!");
        }
        files.push_back(IQFile{raw_file_name(file->download_link), file->md5_sum});
    }
    return files;
}

// The basename is derived from the same inputs that init_collection_metadata passes to
// make_zlc_metadata. initialize_zlc_metadata later checks the description's basename against the
// id stored from this.
std::string job_collection_id(const JobParams &params) {
    const JobFft fft = job_fft(params);
    return compute_basename(job_raw_files(params), params.enable_iq, params.swap_iq, params.inv_chan_order,
                            params.limit_num_ffts, fft.nfft, fft.overlap, TileSize{TILE_PIXELS, TILE_PIXELS});
}

std::shared_ptr<ZLCMetadata> init_collection_metadata(JobParams &params, const std::function<std::string()> &new_uuid) {
    // A description already set, whether by an earlier call or by a resumed checkpoint, is
    // returned untouched and keeps its uuid and bounds.
    if (params.metadata) {
        return params.metadata;
    }
    const auto [fs_hz, nfft, overlap] = job_fft(params);
    const TileSize tile{TILE_PIXELS, TILE_PIXELS};
    // One tile spans 1024 FFT bins and 1024 hops. Example: fs 1,000,000 Hz and nfft 524288 give
    // bins of about 1.907 Hz and grid_hz = 1953.125 Hz. The hop is 524288 − 262144 = 262144
    // samples, so grid_sec = 262144 / 1e6 × 1024 ≈ 268.44 s.
    const double grid_hz = fs_hz / static_cast<double>(nfft) * TILE_PIXELS;
    const double grid_sec = static_cast<double>(nfft - overlap) / fs_hz * TILE_PIXELS;
    auto collection = make_zlc_metadata(job_raw_files(params), params.enable_iq, params.swap_iq, params.inv_chan_order,
                                        params.limit_num_ffts, nfft, overlap, tile, grid_hz, grid_sec);
    // Fields that only the raw headers can supply are zeroed here. initialize_zlc_metadata fills
    // them after the download.
    collection->provider = Provider::UNKNOWN;
    collection->description.clear();
    collection->timestamp = 0;
    collection->bounds.time = {0.0, 0.0};
    collection->bounds.freq = {0.0, 0.0};
    collection->bounds.power = {0.0, 0.0};
    collection->maxTimeZoom = 0;
    collection->maxFreqZoom = 0;
    collection->uiFreqSpanHz = {0.0, 0.0};
    collection->uiTimeSpanSec = {0.0, 0.0};
    collection->version = ZELVANE_VERSION;
    collection->uuid = new_uuid ? new_uuid() : new_uuid_text();
    // Stored back so that a second call returns this same object.
    params.metadata = collection;
    return collection;
}

void initialize_zlc_metadata(const JobParams &params, const std::string &downloads_dir, PrepProgress &progress,
                             const std::shared_ptr<ZLCMetadata> &collection,
                             const std::shared_ptr<spdlog::logger> &logger,
                             const std::function<void(const GuppiReadProblem &)> &on_read_problem) {
    logger->debug("Engine::initialize_zlc_metadata()");
    const JobFft fft = job_fft(params);
    const double fs_hz = fft.sample_rate;
    double time_min = std::numeric_limits<double>::max();
    double time_max = std::numeric_limits<double>::min();
    double freq_min = std::numeric_limits<double>::max();
    double freq_max = std::numeric_limits<double>::min();
    // Starts at -1 because it is incremented before each file, so the first file reports index 0.
    progress.file_index = -1;
    std::vector<FrontEndSetting> settings;
    for (const auto &file : params.files) {
        progress.file_index += 1;
        const std::string name = raw_file_name(file->download_link);
        const std::string path = (fs::path(downloads_dir) / name).string();
        GuppiReader reader(path, params.swap_iq, params.inv_chan_order);
        // The first block alone sets the file's starting bounds and its channel list. A file with
        // no readable first block stops the whole preparation.
        if (!reader.advance_block(false, 0, 0)) {
            const auto &problems = reader.problems();
            throw std::runtime_error(
                fmt::format("Failed to read block during initialize_zlc_metadata(): raw file {} {}", path,
                            problems.empty() ? "holds no block" : guppi_problem_text(problems.front().kind)));
        }
        auto block = reader.get_block_ptr();
        const GuppiHeader &first = block->header;
        double file_time_min = first.start_time.to_double();
        double file_time_max = file_time_min;
        double bw = static_cast<double>(first.OBSNCHAN) * first.sample_rate;
        double fc = first.OBSFREQ * 1e6;
        double file_freq_min = fc - bw / 2;
        double file_freq_max = fc + bw / 2;
        std::vector<Range> channels;
        for (int64_t i = 0; i < first.OBSNCHAN; ++i) {
            const double centre = block->channel_freq_mhz(i) * 1e6;
            // Each channel is assigned a band one channel sample rate wide, centred on its own
            // frequency.
            channels.push_back({centre - fs_hz / 2, centre + fs_hz / 2});
        }
        // The first block is read again in the loop below, so its end time and checks count like
        // every other block.
        reader.rewind();
        while (reader.advance_block(false, 0, 0)) {
            if (reader.block_truncated()) {
                // Stage one leaves the rest of the file out from this block on; its claimed samples span nothing.
                break;
            }
            const GuppiHeader &header = reader.get_block_ptr()->header;
            const double start = header.start_time.to_double();
            // A block ends at the time of the sample just past its last one, so the span covers
            // every sample it holds.
            const double end = header.time_of_sample(header.samples_per_channel).to_double();
            bw = static_cast<double>(header.OBSNCHAN) * header.sample_rate;
            fc = header.OBSFREQ * 1e6;
            logger->debug("File {}={} block {} has {} samples from {} to {}, fc={} fs={}", reader.file_index(), name,
                          reader.block_index(), header.samples_per_channel, start, end, header.OBSFREQ, bw);
            file_time_min = std::min(file_time_min, start);
            file_time_max = std::max(file_time_max, end);
            file_freq_min = std::min(file_freq_min, fc - bw / 2);
            file_freq_max = std::max(file_freq_max, fc + bw / 2);
            // Each block is checked against the job's rate, not only the file's first block, with
            // the same 1e-5 Hz tolerance as job_raw_files.
            if (std::fabs(fs_hz - header.sample_rate) > 1e-5) {
                throw std::runtime_error(fmt::format("Sample rate is inconsistent! {} vs {} in block {} of raw file {}",
                                                     fs_hz, header.sample_rate, header.block_index, path));
            }
            if (header.NPOL != 2) {
                throw std::runtime_error(
                    fmt::format("NPOLS != 2 in block {} of raw file {}", header.block_index, path));
            }
        }
        // Problems are handed over only after the file's blocks are read, including the one that
        // ended a file early at a truncated block.
        if (on_read_problem) {
            for (const GuppiReadProblem &problem : reader.problems()) {
                on_read_problem(problem);
            }
        }
        settings.push_back(FrontEndSetting{{file_time_min, file_time_max}, {file_freq_min, file_freq_max}, channels});
        // The sum of each file's own time × frequency rectangle. A job resumed past stage one
        // copies this into stage one's progress as its full value.
        progress.total_area = progress.total_area + (file_time_max - file_time_min) * (file_freq_max - file_freq_min);
        time_min = std::min(time_min, file_time_min);
        time_max = std::max(time_max, file_time_max);
        freq_min = std::min(freq_min, file_freq_min);
        freq_max = std::max(freq_max, file_freq_max);
    }
    const uint64_t nfft = fft.nfft;
    const auto step = static_cast<double>(nfft - fft.overlap);
    // Checked after the read, so a description of another collection fails only once the whole
    // download has been scanned.
    if (collection->basename != params.collection_id) {
        throw std::runtime_error(
            fmt::format("Collection ID mismatch: {} vs {}", collection->basename, params.collection_id));
    }
    collection->provider = Provider::LOCAL;
    collection->description = (*params.files.begin())->object;
    collection->timestamp = static_cast<int64_t>(time_min);
    collection->bounds.time = {time_min, time_max};
    collection->bounds.freq = {freq_min, freq_max};
    if (params.limit_num_ffts != 0) {
        // The end time is derived from the FFT count times the hop. Example: a limit of 1000 FFTs
        // with a hop of 262144 samples at 1e6 Hz gives t_end = time_min + 262.144 s. An end past
        // the data is clipped, with a warning.
        double t_end = time_min + static_cast<double>(params.limit_num_ffts) * step / fs_hz;
        if (t_end > time_max) {
            logger->warn("Limiting number of FFTs to {} exceeds the available data", params.limit_num_ffts);
            t_end = time_max;
        }
        collection->bounds.time.max = t_end;
    }
    // An inverted range, so the first power value stage one records sets both ends.
    collection->bounds.power = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
    collection->maxTimeZoom = 0;
    collection->maxFreqZoom = 0;
    collection->frontEndSettings = settings;
    // The minimum spans are five pixels; the maximum spans are the collection's full extent.
    const double p = hz_per_pixel(*collection);
    collection->uiFreqSpanHz = {5 * p, freq_max - freq_min};
    collection->uiTimeSpanSec = {5 / p, time_max - time_min};
    collection->update_derived_texts();
    logger->info("Collection ID: {}", collection->basename);
    logger->debug("{} raw FFT freq bins are averaged into each tile freq pixel",
                  (collection->gridHz / TILE_PIXELS) / (fs_hz / static_cast<double>(nfft)));
    logger->debug("and {} raw FFT time bins are averaged into each tile time pixel",
                  (collection->gridSec / TILE_PIXELS) / (step / fs_hz));
    logger->debug("Engine::initialize_zlc_metadata() complete");
}

} // namespace zelvane
