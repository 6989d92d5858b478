// Reading, checking and deriving the values of one GUPPI block header.
#include "zelvane/server/level_0/guppi_header.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "zelvane/common/base/loggers.h"

namespace zelvane {

namespace {

constexpr int64_t kCardBytes = 80;
constexpr int64_t kDirectIoAlignment = 512;
constexpr int64_t kMjdOfUnixEpoch = 40587;
constexpr int64_t kSecondsPerDay = 86400;
constexpr double kHzPerMhz = 1e6;
// Start times beyond this many seconds (about 285 million years) from 1970 are refused, so that later sums of start,
// sample offsets and durations stay well inside int64_t.
constexpr double kMaxStartSeconds = 9.0e15;
constexpr const char *kWhitespace = " \t\n\r\f\v";

// Keys that the Engine does not use. A key is skipped quietly when it occurs anywhere in this text, so fragments
// such as BANK and the empty key of a blank card are skipped too.
const std::string &ignored_keys() {
    static const std::string text =
        "BACKEND|FD_POLN|TRK_MODE|DACPULSE|DACSTATE|BANKNAME|TFOLD|DS_FREQ|DS_TIME|FFTLEN|NBIN|SCALE0|SCALE1|SCALE2|"
        "SCALE3|DATAHOST|POL_TYPE|BANKNUM|ONLY_I|CAL_DCYC|ACC_LEN|CAL_MODE|OVERLAP|CAL_FREQ|DATADIR|PFB_OVER|PARFILE|"
        "OBSBW|BINDHOST|BASE_BW|CHAN_DM|BANDNUM|PKTSTOP|SCANNUM|NETSTAT|DISKSTAT|DROPAVG|DROPTOT|DROPBLK|STTVALID|"
        "NETBUFST|STT_OFFS|NDROP|DATAPORT|OFFSET0|OFFSET1|OFFSET2|OFFSET3|DAQPULSE|DAQSTATE|DAQCTRL|LST|DEC_STR|RA_STR|"
        "FRONTEND|NRCVR|";
    return text;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(first, last - first + 1));
}

using Setter = std::function<void(GuppiHeader &, const std::string &)>;

// Conversions stop at the first character that does not belong to the number, as the standard functions do; a
// value without any number throws std::invalid_argument, one beyond the type's range std::out_of_range.
const std::unordered_map<std::string, Setter> &known_keys() {
    static const std::unordered_map<std::string, Setter> keys = {
        {"AZ", [](GuppiHeader &h, const std::string &v) { h.AZ = std::stof(v); }},
        {"BMAJ", [](GuppiHeader &h, const std::string &v) { h.BMAJ = std::stof(v); }},
        {"BMIN", [](GuppiHeader &h, const std::string &v) { h.BMIN = std::stof(v); }},
        {"NBITS", [](GuppiHeader &h, const std::string &v) { h.NBITS = std::stoll(v); }},
        {"BLOCSIZE", [](GuppiHeader &h, const std::string &v) { h.BLOCSIZE = std::stoll(v); }},
        {"OBSFREQ", [](GuppiHeader &h, const std::string &v) { h.OBSFREQ = std::stod(v); }},
        {"CHAN_BW", [](GuppiHeader &h, const std::string &v) { h.CHAN_BW = std::stod(v); }},
        {"DEC", [](GuppiHeader &h, const std::string &v) { h.DEC = std::stof(v); }},
        {"DIRECTIO", [](GuppiHeader &h, const std::string &v) { h.DIRECTIO = std::stoi(v) != 0; }},
        {"STT_IMJD", [](GuppiHeader &h, const std::string &v) { h.STT_IMJD = std::stoll(v); }},
        {"STT_SMJD", [](GuppiHeader &h, const std::string &v) { h.STT_SMJD = std::stoll(v); }},
        {"OBSNCHAN", [](GuppiHeader &h, const std::string &v) { h.OBSNCHAN = std::stoll(v); }},
        {"NPKT", [](GuppiHeader &h, const std::string &v) { h.NPKT = std::stoll(v); }},
        {"NPOL",
         [](GuppiHeader &h, const std::string &v) {
             const auto npol = static_cast<int32_t>(std::stoll(v));
             h.NPOL = npol > 2 ? 2 : npol;
         }},
        {"OVERLAP", [](GuppiHeader &h, const std::string &v) { h.OVERLAP = std::stoll(v); }},
        {"OBSERVER", [](GuppiHeader &h, const std::string &v) { h.OBSERVER = v; }},
        {"OBS_MODE", [](GuppiHeader &h, const std::string &v) { h.OBS_MODE = v; }},
        {"PKTIDX", [](GuppiHeader &h, const std::string &v) { h.PKTIDX = std::stoll(v); }},
        {"PKTFMT", [](GuppiHeader &h, const std::string &v) { h.PKTFMT = v; }},
        {"PKTSIZE", [](GuppiHeader &h, const std::string &v) { h.PKTSIZE = std::stoll(v); }},
        {"PROJID", [](GuppiHeader &h, const std::string &v) { h.PROJID = v; }},
        {"RA", [](GuppiHeader &h, const std::string &v) { h.RA = std::stof(v); }},
        {"TBIN", [](GuppiHeader &h, const std::string &v) { h.TBIN = std::stod(v); }},
        {"SCANLEN", [](GuppiHeader &h, const std::string &v) { h.SCANLEN = std::stoi(v); }},
        {"SCAN", [](GuppiHeader &h, const std::string &v) { h.SCAN = std::stoi(v); }},
        {"SCANREM", [](GuppiHeader &h, const std::string &v) { h.SCANREM = std::stoi(v); }},
        {"SRC_NAME", [](GuppiHeader &h, const std::string &v) { h.SRC_NAME = v; }},
        {"TELESCOP", [](GuppiHeader &h, const std::string &v) { h.TELESCOP = v; }},
        {"ZA", [](GuppiHeader &h, const std::string &v) { h.ZA = std::stof(v); }},
    };
    return keys;
}

} // namespace

GuppiHeader::GuppiHeader() : logger_(get_logger("GupHead")) {
    logger_->debug("constructor");
}

bool GuppiHeader::read_header(std::FILE *fp, int64_t index) {
    status_ = HeaderReadStatus::NOT_READ;
    if (fp == nullptr) {
        logger_->error("input file not open!");
        return false;
    }
    header_start = ftello(fp);
    int64_t cards = 0;
    // A known key on a card without "=" takes the value text of the card before it in this header (none before the
    // first card), as the recorders' own readers do.
    std::string value;
    while (true) {
        const size_t got = std::fread(card_, 1, kCardBytes, fp);
        card_[got] = '\0';
        if (got < static_cast<size_t>(kCardBytes)) {
            if (got == 0 && cards == 0 && std::feof(fp)) {
                logger_->debug("EOF");
                status_ = HeaderReadStatus::END_OF_FILE;
            } else {
                // The file ends or fails inside a header: never a clean end.
                logger_->error("Failed to read 80 bytes of header: {} bytes of card {} at offset {}", got, cards,
                               header_start + cards * kCardBytes);
                status_ = HeaderReadStatus::SHORT_READ;
            }
            return false;
        }
        ++cards;
        logger_->trace("Read 80 bytes of header: {}", card_);
        if (std::strncmp(card_, "END", 3) == 0) {
            logger_->trace("Found END");
            if (!validate_header(fp)) {
                status_ = HeaderReadStatus::INVALID;
                return false;
            }
            block_index = index;
            status_ = HeaderReadStatus::OK;
            return true;
        }
        const std::string_view text(card_);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos && text.find('=', equals + 1) != std::string_view::npos) {
            logger_->warn("Unexpected line format");
            status_ = HeaderReadStatus::MALFORMED;
            return false;
        }
        const std::string key = trimmed(text.substr(0, equals));
        if (equals != std::string_view::npos) {
            value = trimmed(text.substr(equals + 1));
            if (value.size() > 1 && value.front() == '\'' && value.back() == '\'') {
                value = trimmed(std::string_view(value).substr(1, value.size() - 2));
            }
        } else if (known_keys().contains(key)) {
            logger_->warn("Card for key {} has no value; it takes the previous card's '{}'", key, value);
        }
        logger_->trace("key: {}, value: {}", key, value);
        if (!store_card(key, value)) {
            status_ = HeaderReadStatus::MALFORMED;
            return false;
        }
    }
}

bool GuppiHeader::store_card(const std::string &key, const std::string &value) {
    const auto &keys = known_keys();
    const auto found = keys.find(key);
    if (found == keys.end()) {
        if (ignored_keys().find(key) != std::string::npos) {
            logger_->trace("Ignoring key {}", key);
        } else {
            logger_->warn("Unknown key {}", key);
        }
        return true;
    }
    try {
        found->second(*this, value);
    } catch (const std::logic_error &) {
        // std::invalid_argument and std::out_of_range: the header comes from outside, so a bad number is a bad
        // header, not a crash.
        logger_->error("Value '{}' of key {} is not a number in range", value, key);
        return false;
    }
    return true;
}

bool GuppiHeader::invalid(const std::string &message) {
    logger_->error("{}", message);
    return false;
}

bool GuppiHeader::validate_header(std::FILE *fp) {
    data_start = ftello(fp);
    if (DIRECTIO && data_start % kDirectIoAlignment != 0) {
        data_start += kDirectIoAlignment - data_start % kDirectIoAlignment;
    }
    header_size = data_start - header_start;

    // Comparisons are written so that NaN fails them too. Frequencies are used in Hz, and a sample rate below 1 Hz
    // or beyond a double would make sample offsets into times that no PrecTime holds.
    if (!(OBSFREQ > 0) || !std::isfinite(OBSFREQ * kHzPerMhz)) {
        return invalid(fmt::format("Invalid center frequency {}", OBSFREQ));
    }
    if (!(std::abs(CHAN_BW) * kHzPerMhz >= 1.0) || !std::isfinite(CHAN_BW * kHzPerMhz)) {
        return invalid(fmt::format("Invalid channel bandwidth {}", CHAN_BW));
    }
    if (OBSNCHAN <= 0) {
        return invalid(fmt::format("Invalid number of channels {}", OBSNCHAN));
    }
    if (NPOL != 1 && NPOL != 2) {
        return invalid(fmt::format("Invalid number of polarizations {}", NPOL));
    }
    if (NBITS != 2 && NBITS != 4 && NBITS != 8) {
        return invalid(fmt::format("Invalid number of bits per sample {}", NBITS));
    }
    if (!(TBIN > 0)) {
        return invalid(fmt::format("Invalid time bin {}", TBIN));
    }
    if (BLOCSIZE <= 0) {
        return invalid(fmt::format("Invalid block size {}", BLOCSIZE));
    }
    if (PKTIDX < 0 || PKTSIZE < 0) {
        return invalid(fmt::format("Invalid packet index {} or packet size {}", PKTIDX, PKTSIZE));
    }
    logger_->trace("Valid header");

    sample_rate = std::abs(CHAN_BW) * kHzPerMhz;
    sample_period = 1.0 / sample_rate;

    // Every product below comes from outside numbers: check for overflow rather than trust them.
    int64_t bits_per_time_sample = 0;
    if (__builtin_mul_overflow(int64_t{NPOL} * NBITS * 2, OBSNCHAN, &bits_per_time_sample)) {
        return invalid(fmt::format("Block size {} or channel count {} out of range", BLOCSIZE, OBSNCHAN));
    }
    // Samples = BLOCSIZE * 8 / bits, with the common factor of 8 and the bits taken out first, so that any size a
    // header can hold is taken: a block far past the end of its file is the reader's to find, not a damaged header.
    const int64_t common = std::gcd(bits_per_time_sample, int64_t{8});
    const int64_t bytes_per_unit = bits_per_time_sample / common;
    // Channel-major data need the same whole number of time samples in every channel.
    if (BLOCSIZE % OBSNCHAN != 0 || BLOCSIZE % bytes_per_unit != 0) {
        return invalid(
            fmt::format("Block size {} is not a whole number of time samples of {} channels", BLOCSIZE, OBSNCHAN));
    }
    if (__builtin_mul_overflow(BLOCSIZE / bytes_per_unit, 8 / common, &block_samples_per_channel)) {
        return invalid(fmt::format("Block size {} or channel count {} out of range", BLOCSIZE, OBSNCHAN));
    }
    if (OVERLAP < 0 || OVERLAP >= block_samples_per_channel) {
        return invalid(
            fmt::format("Invalid overlap {} for {} samples per channel", OVERLAP, block_samples_per_channel));
    }
    samples_per_channel = block_samples_per_channel - OVERLAP;

    int64_t start_days = 0;
    int64_t start_day_seconds = 0;
    if (__builtin_sub_overflow(STT_IMJD, kMjdOfUnixEpoch, &start_days) ||
        __builtin_mul_overflow(start_days, kSecondsPerDay, &start_day_seconds) ||
        __builtin_add_overflow(start_day_seconds, STT_SMJD, &unix_start_sec) ||
        std::abs(static_cast<double>(unix_start_sec)) > kMaxStartSeconds) {
        return invalid(fmt::format("Invalid start day {} and second {}", STT_IMJD, STT_SMJD));
    }

    // PKTSIZE counts bytes, so the bits before the block are PKTSIZE * PKTIDX * 8 whatever the sample width.
    int64_t start_bit = 0;
    if (__builtin_mul_overflow(PKTSIZE, PKTIDX, &start_bit) ||
        __builtin_mul_overflow(start_bit, int64_t{8}, &start_bit)) {
        return invalid(fmt::format("Packet index {} with packet size {} out of range", PKTIDX, PKTSIZE));
    }
    if (start_bit % bits_per_time_sample != 0) {
        return invalid(fmt::format("start_bit not divisible by bits_per_channel_sample: {} vs {}", start_bit,
                                   bits_per_time_sample));
    }
    start_sample = start_bit / bits_per_time_sample;
    if (static_cast<double>(start_sample) / sample_rate > kMaxStartSeconds) {
        return invalid(fmt::format("Packet index {} with packet size {} out of range", PKTIDX, PKTSIZE));
    }
    start_time = PrecTime(unix_start_sec, static_cast<double>(start_sample) / sample_rate);
    return true;
}

PrecTime GuppiHeader::time_of_sample(int64_t n) const {
    return PrecTime(unix_start_sec, static_cast<double>(n + start_sample) / sample_rate);
}

double GuppiHeader::channel_freq_mhz(int64_t i, double sign) const {
    const double centre_offset = sign * 0.5 * static_cast<double>(OBSNCHAN - 1) * CHAN_BW;
    return OBSFREQ - centre_offset + static_cast<double>(i) * sign * CHAN_BW;
}

} // namespace zelvane
