// One block header of a GUPPI raw file: its cards, checks and the values derived from them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "zelvane_plugins/prec_time.h"

namespace spdlog {
class logger;
}

namespace zelvane {

// How the last GuppiHeader::read_header ended.
enum class HeaderReadStatus {
    NOT_READ,
    OK,
    END_OF_FILE, // the file ended exactly where a header would begin: a clean end
    SHORT_READ,  // the file ended or failed inside the header: a truncated or unreadable file
    MALFORMED,   // a card could not be parsed or a value could not be converted
    INVALID,     // the cards were read but their values fail the checks
};

// A header is a sequence of 80-byte "KEY = value" cards ending with a card that begins "END", optionally padded
// to a 512-byte boundary when DIRECTIO is set, followed by BLOCSIZE bytes of channel-major samples.
//
// One object is reread for every block of a reader: a key missing from a header keeps the value that an earlier
// header gave it. Members named in capitals hold the card of that key; the others are derived by validate_header.
class GuppiHeader {
public:
    GuppiHeader();

    // Reads cards from the file's position through "END", then validates. On success stores `block_index` and
    // leaves the file just after the "END" card. Returns false, logged, for a missing file, the end of the file,
    // a short read, a malformed card, a value that is not a number, or values that fail the checks; read_status()
    // tells these apart.
    bool read_header(std::FILE *fp, int64_t block_index);
    // The checks and derivations that read_header runs after the "END" card.
    bool validate_header(std::FILE *fp);

    // Time of sample n counted from the block's first sample (negative: before the block).
    PrecTime time_of_sample(int64_t n) const;
    // Centre frequency in MHz of channel i; sign -1 gives the same centres in the opposite order.
    double channel_freq_mhz(int64_t i, double sign = 1.0) const;

    HeaderReadStatus read_status() const { return status_; }

    float AZ = 0;
    float BMAJ = 0;
    float BMIN = 0;
    int64_t NBITS = 0;
    int64_t BLOCSIZE = 0;
    int64_t header_start = 0;
    int64_t data_start = 0;
    int64_t header_size = 0;
    double OBSFREQ = 0;
    double CHAN_BW = 0;
    float DEC = 0;
    bool DIRECTIO = false;
    int64_t STT_IMJD = 0;
    int64_t STT_SMJD = 0;
    int64_t unix_start_sec = 0;
    int64_t OBSNCHAN = 0;
    int64_t NPKT = 0;
    // Complex polarisations: the card's value, with 4 (two polarisations as AA, BB, CR, CI) and above stored as 2.
    int32_t NPOL = 0;
    // Time samples per channel that this block adds to the stream: all its samples less the OVERLAP samples at its
    // end, which the next block repeats at its start. Taking this many samples from every block uses each sample
    // once, and time_of_sample(samples_per_channel) is the start of the next block.
    int64_t samples_per_channel = 0;
    // All time samples per channel stored in the block (BLOCSIZE * 8 / bits per time sample).
    int64_t block_samples_per_channel = 0;
    // Time samples per channel at the end of a block that the next block repeats.
    int64_t OVERLAP = 0;
    std::string OBSERVER;
    std::string OBS_MODE;
    int64_t PKTIDX = 0;
    std::string PKTFMT;
    // Bytes per packet; PKTSIZE * PKTIDX bytes of samples precede the block in the scan.
    int64_t PKTSIZE = 0;
    std::string PROJID;
    float RA = 0;
    // Index of the block's first sample counted from the start of the scan.
    int64_t start_sample = 0;
    double TBIN = 0;
    double sample_period = 0;
    PrecTime start_time;
    // Complex samples per second per channel, Hz.
    double sample_rate = 0;
    int64_t SCANLEN = 0;
    int64_t SCAN = 0;
    int64_t SCANREM = 0;
    std::string SRC_NAME;
    std::string TELESCOP;
    float ZA = 0;
    int64_t block_index = 0;

private:
    bool store_card(const std::string &key, const std::string &value);
    bool invalid(const std::string &message);

    std::shared_ptr<spdlog::logger> logger_;
    char card_[81] = {};
    HeaderReadStatus status_ = HeaderReadStatus::NOT_READ;
};

} // namespace zelvane
