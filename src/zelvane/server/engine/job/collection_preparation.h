// A job's collection description before any tile is made: first from the job's parameters and catalogue entries
// (FFT length, grid, raw files, a fresh uuid), then, after the download, from the raw headers themselves (bounds,
// one front-end setting per file, the FFT limit, the spans that bound zooming, the description text and timestamp).
// Threads: the job thread; the functions keep no state, so they are safe on any thread with parameters of its own.
#pragma once

#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/job_params.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

struct PrepProgress;
struct GuppiReadProblem;

// The smallest power of two above floor(sample_rate / bin_size); 1 when that floor is 0. A bin size that is not a
// positive number, a sample rate that is not one, or a bin so fine that the FFT length would not fit, throws
// std::invalid_argument with a text for the user.
uint64_t nfft_for_bin_size(const double &bin_size, const double &sample_rate);

// Consecutive FFTs of a collection overlap by half their length.
uint64_t fft_overlap(uint64_t nfft);

// The FFTs of a job: the sample rate of its first file (job_sample_rate), the FFT length for its desired bin size at
// that rate (nfft_for_bin_size) and their overlap (fft_overlap); throws what those throw.
struct JobFft {
    double sample_rate;
    uint64_t nfft;
    uint64_t overlap;
};
JobFft job_fft(const JobParams &params);

// Throws std::invalid_argument, with a text for the user that says which resolution to choose, when the job's FFT is
// shorter than the spectra of stage one need (a resolution coarser than the sample rate); throws what job_fft throws.
void check_spectrum_fft(const JobParams &params);

// gridHz / tile width.
double hz_per_pixel(const ZLCMetadata &collection);

// The sample rate of one channel, 1 / tbin of the job's first file; a tbin that is not a positive number throws
// std::invalid_argument naming the file.
double job_sample_rate(const JobParams &params);

// The job's raw files as the description lists them. Throws "Sample rate is inconsistent!" (std::runtime_error)
// when the files' sample times disagree.
std::vector<IQFile> job_raw_files(const JobParams &params);

// The basename the collection's files will bear, from the job's files and parameters.
std::string job_collection_id(const JobParams &params);

// The job's description, made from its parameters when `params.metadata` holds none (with `new_uuid` as its uuid, or
// a random one), and returned as it is otherwise.
std::shared_ptr<ZLCMetadata> init_collection_metadata(JobParams &params,
                                                      const std::function<std::string()> &new_uuid = {});

// The stage PREP: reads every block header of every raw file of the job in `downloads_dir` and fills the
// description's bounds, front-end settings, spans, description text and timestamp. Throws std::runtime_error with a
// text for the user that names the raw file on an unreadable file, mixed sample rates or NPOL other than 2, and on
// a description of another collection. A damaged header after a file's first block ends that file's bounds there
// and is handed to `on_read_problem`.
void initialize_zlc_metadata(const JobParams &params, const std::string &downloads_dir, PrepProgress &progress,
                             const std::shared_ptr<ZLCMetadata> &collection,
                             const std::shared_ptr<spdlog::logger> &logger,
                             const std::function<void(const GuppiReadProblem &)> &on_read_problem = {});

} // namespace zelvane
