// Synthetic GUPPI raw files: headers as recorders write them, samples computed per scan sample so that blocks,
// overlaps, gaps and files agree with one continuous signal.
#include "support/guppi_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace zelvane::test {

namespace {

// The Modified Julian Day on which Unix time is zero; unix_start_sec subtracts it to count whole
// days since then.
constexpr int64_t kMjdOfUnixEpoch = 40587;
// Magnitude of the outer 2-bit level; the inner levels are +1 and -1, and two_bit_value maps codes
// 0 to 3 onto +this, +1, -1, -this.
constexpr float kTwoBitLevel = 3.335875f;

// Seventeen significant digits, so the header text reads back as the same double.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

// Pads on the left to a 20-character field, so "4" becomes 19 spaces then "4"; longer text is kept
// whole and the value then runs past the field.
std::string right_aligned(const std::string &text) {
    return text.size() >= 20 ? text : std::string(20 - text.size(), ' ') + text;
}

// Pads the text inside the quotes to at least 8 characters: "GUPPI" gives 'GUPPI   '.
std::string quoted(const std::string &text) {
    std::string padded = text;
    if (padded.size() < 8) {
        padded.resize(8, ' ');
    }
    return "'" + padded + "'";
}

// A 64-bit mixer: add a constant, then twice xor-shift and multiply, so inputs that differ in one
// bit give unrelated outputs.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Uniform in (0, 1], a pure function of its inputs so that repeated samples repeat their noise.
double uniform(uint64_t seed, int64_t channel, int pol, int64_t sample, int which) {
    // Folds the inputs in one at a time and mixes after each, so the same five inputs always give
    // the same value.
    uint64_t h = mix(seed);
    h = mix(h ^ static_cast<uint64_t>(channel));
    h = mix(h ^ static_cast<uint64_t>(pol));
    h = mix(h ^ static_cast<uint64_t>(sample));
    h = mix(h ^ static_cast<uint64_t>(which));
    // The top 53 bits give 0 to 2^53 - 1; adding 1 and dividing by 2^53 maps them onto (0, 1], so
    // the log in signal never sees zero.
    return (static_cast<double>(h >> 11) + 1.0) / 9007199254740992.0;
}

int two_bit_code(float v) {
    // Midway between the levels 1 and kTwoBitLevel (about 2.168), so each value takes the nearer
    // level; 2.5 gives code 0, and zero itself gives code 2 (-1).
    constexpr float kThreshold = (1.0f + kTwoBitLevel) / 2.0f;
    if (v > kThreshold) {
        return 0;
    }
    if (v > 0.0f) {
        return 1;
    }
    if (v > -kThreshold) {
        return 2;
    }
    return 3;
}

float two_bit_value(int code) {
    constexpr float kLevels[4] = {kTwoBitLevel, 1.0f, -1.0f, -kTwoBitLevel};
    return kLevels[code];
}

// Rounds to nearest in the current rounding mode (ties to even by default), then clamps to the
// signed 8-bit range: 130.4 gives 127 and -200 gives -128.
float eight_bit_value(double v) {
    return static_cast<float>(std::clamp(std::nearbyint(v), -128.0, 127.0));
}

} // namespace

// resize both pads and cuts: a key longer than 8 characters is cut to 8, and a card past 80
// characters loses its end; "NBITS" with "8" gives "NBITS   = 8" padded with spaces to 80.
std::string guppi_card(const std::string &key, const std::string &value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= " + value;
    card.resize(80, ' ');
    return card;
}

SyntheticGuppiWriter::SyntheticGuppiWriter(SyntheticGuppiConfig config) : config_(std::move(config)) {
    const auto &c = config_;
    if (c.nbits != 2 && c.nbits != 4 && c.nbits != 8) {
        throw std::invalid_argument("SyntheticGuppiWriter: nbits must be 2, 4 or 8");
    }
    // An overlap below samples_per_block keeps step_samples at least 1; a zero channel width would
    // make the sample rate zero.
    if (c.nchan < 1 || (c.npol != 1 && c.npol != 2) || c.samples_per_block < 1 || c.overlap < 0 ||
        c.overlap >= c.samples_per_block || c.chan_bw_mhz == 0 || c.obsfreq_mhz <= 0) {
        throw std::invalid_argument("SyntheticGuppiWriter: bad sizes or frequencies");
    }
    // 4-bit headers carry payloads of 8-bit size: only the header matters to the tests that use them.
    const int64_t payload_bits = c.nbits == 4 ? 8 : c.nbits;
    // Two values (real and imaginary) per polarisation per channel: 8 bits, 4 channels and 2
    // polarisations give 128 bits, 16 bytes per time sample.
    bits_per_time_sample_ = c.npol * payload_bits * 2 * c.nchan;
    // Each channel's share of a block must be whole bytes, which also lets the 2-bit packer end
    // every channel on a byte boundary; 2 bits, 1 channel, 1 polarisation and 1 sample per block
    // is 4 bits and is refused.
    if ((bits_per_time_sample_ * c.samples_per_block) % (8 * c.nchan) != 0) {
        throw std::invalid_argument("SyntheticGuppiWriter: a block must hold whole bytes per channel");
    }
    // When a time sample is whole bytes, a packet is one time sample; otherwise the bit count is
    // taken as bytes, which is 8 time samples: 4 bits per sample gives 4-byte packets.
    pktsize_ = c.pktsize > 0 ? c.pktsize
                             : (bits_per_time_sample_ % 8 == 0 ? bits_per_time_sample_ / 8 : bits_per_time_sample_);
}

double SyntheticGuppiWriter::sample_rate_hz() const {
    // Complex sampling at the channel width; the sign of chan_bw_mhz only orders the channel
    // centres. 1 MHz gives 1e6 samples per second.
    return std::abs(config_.chan_bw_mhz) * 1e6;
}

int64_t SyntheticGuppiWriter::block_bytes() const {
    // 16 bytes per time sample and 1024 samples give 16384; the constructor's check makes the
    // division exact.
    return bits_per_time_sample_ * config_.samples_per_block / 8;
}

int64_t SyntheticGuppiWriter::unix_start_sec() const {
    // Whole days since the Unix epoch times 86400, plus the seconds into the STT_IMJD day.
    return (config_.stt_imjd - kMjdOfUnixEpoch) * 86400 + config_.stt_smjd;
}

double SyntheticGuppiWriter::channel_centre_hz(int64_t channel) const {
    // Channel 0 sits half the span below obsfreq: 1500 MHz with 4 channels of 1 MHz gives centres
    // 1498.5, 1499.5, 1500.5 and 1501.5 MHz; a negative width reverses the order.
    const double first = config_.obsfreq_mhz - 0.5 * static_cast<double>(config_.nchan - 1) * config_.chan_bw_mhz;
    return (first + static_cast<double>(channel) * config_.chan_bw_mhz) * 1e6;
}

std::vector<SyntheticBlock> SyntheticGuppiWriter::contiguous_blocks(int64_t first_sample, int64_t count) const {
    std::vector<SyntheticBlock> blocks;
    for (int64_t i = 0; i < count; ++i) {
        // Each block starts one step after the previous: 1024 samples with an overlap of 24 step
        // 1000, giving starts 0, 1000, 2000.
        blocks.push_back({first_sample + i * step_samples(), false});
    }
    return blocks;
}

std::string SyntheticGuppiWriter::header_bytes(int64_t start_sample, bool damaged) const {
    const auto &c = config_;
    const int64_t start_bits = start_sample * bits_per_time_sample_;
    // The block must begin on a packet boundary for PKTIDX to be whole; with 16-byte time samples
    // and 16-byte packets every sample qualifies and PKTIDX equals start_sample.
    if (start_sample < 0 || start_bits % (8 * pktsize_) != 0) {
        throw std::invalid_argument("SyntheticGuppiWriter: block start is not a whole packet");
    }
    std::string text;
    // The damaged card comes first, ahead of the real OBSERVER card, and carries its second "="
    // inside the quoted value.
    if (damaged) {
        text += guppi_card("OBSERVER", "'damaged=card'");
    }
    text += guppi_card("BACKEND", quoted("GUPPI"));
    text += guppi_card("TELESCOP", quoted("SYNTH"));
    text += guppi_card("OBSERVER", quoted("Zelvane tests"));
    text += guppi_card("SRC_NAME", quoted("TONES"));
    text += guppi_card("OBSFREQ", right_aligned(number_text(c.obsfreq_mhz)));
    text += guppi_card("OBSBW", right_aligned(number_text(c.chan_bw_mhz * static_cast<double>(c.nchan))));
    text += guppi_card("CHAN_BW", right_aligned(number_text(c.chan_bw_mhz)));
    text += guppi_card("OBSNCHAN", right_aligned(std::to_string(c.nchan)));
    text += guppi_card("NPOL", right_aligned(std::to_string(c.npol == 2 ? 4 : 1)));
    text += guppi_card("NBITS", right_aligned(std::to_string(c.nbits)));
    // TBIN is the sample period: 1e-6 s at 1 MHz.
    text += guppi_card("TBIN", right_aligned(number_text(1.0 / sample_rate_hz())));
    text += guppi_card("BLOCSIZE", right_aligned(std::to_string(block_bytes())));
    text += guppi_card("OVERLAP", right_aligned(std::to_string(c.overlap)));
    text += guppi_card("DIRECTIO", right_aligned(c.directio ? "1" : "0"));
    text += guppi_card("STT_IMJD", right_aligned(std::to_string(c.stt_imjd)));
    text += guppi_card("STT_SMJD", right_aligned(std::to_string(c.stt_smjd)));
    text += guppi_card("STT_OFFS", right_aligned("0"));
    text += guppi_card("PKTFMT", quoted("1SFA"));
    text += guppi_card("PKTSIZE", right_aligned(std::to_string(pktsize_)));
    text += guppi_card("PKTIDX", right_aligned(std::to_string(start_bits / (8 * pktsize_))));
    text += guppi_card("NPKT", right_aligned(std::to_string(block_bytes() / pktsize_)));
    // The END card: 3 characters plus 77 spaces make 80 bytes.
    text += std::string("END").append(77, ' ');
    // Without the damaged card the header is 22 cards, or 1760 bytes, padded with 288 zero bytes
    // to 2048.
    if (c.directio && text.size() % 512 != 0) {
        text.append(512 - text.size() % 512, '\0');
    }
    return text;
}

std::complex<double> SyntheticGuppiWriter::signal(int64_t channel, int pol, int64_t sample) const {
    std::complex<double> value = 0.0;
    const double rate = sample_rate_hz();
    for (const auto &tone : config_.tones) {
        // A pol of -1 matches every polarisation; tones in other channels add nothing here.
        if (tone.channel != channel || (tone.pol >= 0 && tone.pol != pol)) {
            continue;
        }
        // The phase in cycles is reduced before it is scaled, so that late samples keep full precision.
        const double cycles = std::fmod(tone.offset_hz * static_cast<double>(sample) / rate, 1.0);
        // Example: 1000 Hz at 1e6 samples per second, sample 1500 is 1.5 cycles, reduced to 0.5,
        // so half a turn plus the tone's phase.
        value += std::polar(tone.amplitude, 2.0 * std::numbers::pi * cycles + tone.phase);
    }
    if (config_.noise_rms > 0) {
        const double u1 = uniform(config_.seed, channel, pol, sample, 0);
        const double u2 = uniform(config_.seed, channel, pol, sample, 1);
        // Box-Muller: a radius from u1 and an angle from u2 give real and imaginary parts that are
        // each Gaussian with rms noise_rms. Because uniform depends only on seed, channel, pol and
        // sample, an overlapped or reread sample gets the same noise.
        const double radius = config_.noise_rms * std::sqrt(-2.0 * std::log(u1));
        value += std::polar(radius, 2.0 * std::numbers::pi * u2);
    }
    return value;
}

std::complex<float> SyntheticGuppiWriter::quantised(int64_t channel, int pol, int64_t sample) const {
    const std::complex<double> v = signal(channel, pol, sample);
    // 4-bit configurations fall through to the 8-bit rounding, which matches the 8-bit-sized
    // payload they are written with.
    if (config_.nbits == 2) {
        return {two_bit_value(two_bit_code(static_cast<float>(v.real()))),
                two_bit_value(two_bit_code(static_cast<float>(v.imag())))};
    }
    return {eight_bit_value(v.real()), eight_bit_value(v.imag())};
}

std::string SyntheticGuppiWriter::block_payload(int64_t start_sample) const {
    const auto &c = config_;
    std::string payload;
    payload.reserve(static_cast<size_t>(block_bytes()));
    if (c.nbits == 2) {
        // Four 2-bit codes per byte in stream order (re, im of one value, then of the next), first in the top bits.
        int codes = 0;
        int filled = 0;
        // Channel-major order: all of a block's samples for channel 0, then for channel 1; within
        // a time sample polarisation 0 comes before 1.
        for (int64_t ch = 0; ch < c.nchan; ++ch) {
            for (int64_t t = 0; t < c.samples_per_block; ++t) {
                for (int p = 0; p < c.npol; ++p) {
                    const std::complex<double> v = signal(ch, p, start_sample + t);
                    for (const double part : {v.real(), v.imag()}) {
                        // Shifting left leaves the first of four codes in the top two bits: codes
                        // 0, 1, 2, 3 give 0x1B. The constructor's check makes each channel's codes
                        // fill whole bytes, so none are left over at the end.
                        codes = (codes << 2) | two_bit_code(static_cast<float>(part));
                        if (++filled == 4) {
                            payload.push_back(static_cast<char>(codes));
                            codes = 0;
                            filled = 0;
                        }
                    }
                }
            }
        }
        return payload;
    }
    for (int64_t ch = 0; ch < c.nchan; ++ch) {
        for (int64_t t = 0; t < c.samples_per_block; ++t) {
            for (int p = 0; p < c.npol; ++p) {
                const std::complex<double> v = signal(ch, p, start_sample + t);
                // eight_bit_value has already clamped to [-128, 127], so the int8_t cast keeps the
                // value and the byte holds it in two's complement.
                payload.push_back(static_cast<char>(static_cast<int8_t>(eight_bit_value(v.real()))));
                payload.push_back(static_cast<char>(static_cast<int8_t>(eight_bit_value(v.imag()))));
            }
        }
    }
    return payload;
}

void SyntheticGuppiWriter::write_file(const std::filesystem::path &path, const std::vector<SyntheticBlock> &blocks,
                                      int64_t truncate_bytes) const {
    // The whole file is built in memory first, so a bad block start throws before the file is
    // opened or truncated.
    std::string bytes;
    for (const auto &block : blocks) {
        bytes += header_bytes(block.start_sample, block.damaged_header);
        bytes += block_payload(block.start_sample);
    }
    if (truncate_bytes > 0) {
        // Cuts at most the whole file: asking for more bytes than exist leaves an empty file.
        bytes.resize(bytes.size() - std::min(bytes.size(), static_cast<size_t>(truncate_bytes)));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both the opening and the write.
    if (!out) {
        throw std::runtime_error("SyntheticGuppiWriter: cannot write " + path.string());
    }
}

std::vector<std::string> SyntheticGuppiWriter::write_files(const std::filesystem::path &dir, const std::string &stem,
                                                           int64_t num_files, int64_t blocks_per_file,
                                                           int64_t first_sample, int64_t gap_samples) const {
    std::vector<std::string> paths;
    int64_t start = first_sample;
    for (int64_t f = 0; f < num_files; ++f) {
        char name[32];
        // Four-digit zero-padded index: file 3 with stem "scan" is "scan.0003.raw".
        std::snprintf(name, sizeof(name), ".%04lld.raw", static_cast<long long>(f));
        const std::filesystem::path path = dir / (stem + name);
        write_file(path, contiguous_blocks(start, blocks_per_file));
        paths.push_back(path.string());
        // File 1 with 2 blocks of step 1000 and a gap of 500 starts at 2500. With no gap and some
        // overlap, a file's last block overlaps the next file's first block by that overlap, as
        // blocks within a file do.
        start += blocks_per_file * step_samples() + gap_samples;
    }
    return paths;
}

} // namespace zelvane::test
