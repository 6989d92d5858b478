// Synthetic GUPPI raw files for tests and benchmarks: tones at known frequencies and powers, optional noise, several
// files with time gaps, 8-bit or 2-bit samples, overlapping blocks, DIRECTIO padding, damaged headers, truncation.
#pragma once

#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvane::test {

// A complex exponential A * exp(i (2 pi f n / fs + phase)) in one channel, n counted from the start of the scan,
// so that a tone continues across blocks, gaps and files with the phase it would have had.
struct GuppiTone {
    int64_t channel = 0;     // channel index as stored in the file
    double offset_hz = 0.0;  // baseband frequency relative to the channel centre, |f| < sample rate / 2
    double amplitude = 10.0; // peak amplitude in sample units (8-bit counts; 2-bit levels, where 1 and 3.34 exist)
    int pol = -1;            // polarisation 0 or 1, or -1 for every polarisation
    double phase = 0.0;      // radians at scan sample 0
};

struct SyntheticGuppiConfig {
    int64_t nbits = 8; // 8 or 2 (4 writes 4-bit headers with 8-bit-sized payloads, for refusal tests)
    int64_t nchan = 4;
    int64_t npol = 2; // complex polarisations; 2 is written as NPOL = 4, the way recorders do
    double obsfreq_mhz = 1500.0;
    double chan_bw_mhz = 1.0;         // negative for a lower sideband (channel centres falling with the index)
    int64_t samples_per_block = 1024; // time samples per channel stored in each block
    int64_t overlap = 0;              // samples at a block's end that the next block repeats
    bool directio = false;            // pad every header with zeros to a multiple of 512 bytes
    int64_t stt_imjd = 59000;
    int64_t stt_smjd = 3600;
    int64_t pktsize = 0; // bytes per packet; 0 picks the bytes of one time sample of all channels
    std::vector<GuppiTone> tones;
    double noise_rms = 0.0; // Gaussian noise per real and imaginary value, sample units
    uint64_t seed = 1;
};

// One block of a file: the scan sample at which it starts (before its overlap is taken into account) and whether
// its header is to be written damaged (a card with two "=" signs, which a reader must refuse).
struct SyntheticBlock {
    int64_t start_sample = 0;
    bool damaged_header = false;
};

// One 80-byte header card: the key padded to 8 characters, "= ", then the value text as given (quote it yourself).
std::string guppi_card(const std::string &key, const std::string &value);

class SyntheticGuppiWriter {
public:
    // Throws std::invalid_argument for a configuration no reader could take (sizes, bits, packet size).
    explicit SyntheticGuppiWriter(SyntheticGuppiConfig config);

    const SyntheticGuppiConfig &config() const { return config_; }
    double sample_rate_hz() const;
    // BLOCSIZE: bytes of samples in one block.
    int64_t block_bytes() const;
    // Samples by which consecutive gap-free blocks start apart: samples_per_block - overlap.
    int64_t step_samples() const { return config_.samples_per_block - config_.overlap; }
    int64_t pktsize() const { return pktsize_; }
    int64_t unix_start_sec() const;
    // Centre frequency in Hz of the channel at this index in the file.
    double channel_centre_hz(int64_t channel) const;

    // `count` gap-free blocks, the first starting at `first_sample`.
    std::vector<SyntheticBlock> contiguous_blocks(int64_t first_sample, int64_t count) const;

    // Writes one raw file of these blocks; `truncate_bytes` cuts that many bytes off its end. Block starts must be
    // whole packets (start_sample * bits per time sample divisible by 8 * pktsize), else std::invalid_argument.
    void write_file(const std::filesystem::path &path, const std::vector<SyntheticBlock> &blocks,
                    int64_t truncate_bytes = 0) const;

    // `num_files` files "<stem>.NNNN.raw" in `dir` of `blocks_per_file` gap-free blocks each, the first block at
    // `first_sample`, with `gap_samples` missing samples between one file and the next. Returns the paths.
    std::vector<std::string> write_files(const std::filesystem::path &dir, const std::string &stem, int64_t num_files,
                                         int64_t blocks_per_file, int64_t first_sample = 0,
                                         int64_t gap_samples = 0) const;

    // Header bytes of a block starting at `start_sample`, with DIRECTIO padding when configured.
    std::string header_bytes(int64_t start_sample, bool damaged = false) const;

    // The signal before quantisation at scan sample n.
    std::complex<double> signal(int64_t channel, int pol, int64_t sample) const;
    // The value a reader decodes (without I/Q swap): the signal quantised to the configured bits.
    std::complex<float> quantised(int64_t channel, int pol, int64_t sample) const;

private:
    std::string block_payload(int64_t start_sample) const;

    SyntheticGuppiConfig config_;
    int64_t bits_per_time_sample_ = 0;
    int64_t pktsize_ = 0;
};

} // namespace zelvane::test
