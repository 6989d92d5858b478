// One raw file of the archive catalogue, and the order that every set of archive files in the Engine uses.
#pragma once

#include "zelvane/common/collection/attribute_value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace zelvane {

namespace fb {
struct OdaFileEntry;
}

class OpenDataArchiveFile {
public:
    uint64_t index = 0; // position in its source, from 0; makes files of one query distinct
    double azimuth = 0.0;
    double center_frequency = 0.0; // MHz
    double declination = 0.0;
    std::string download_link;
    std::string file_type;
    std::string md5_sum;
    double mjd_time = 0.0;
    std::string object;
    std::string observer;
    uint64_t packet_index = 0;
    uint64_t packet_size = 0;
    double right_ascension = 0.0;
    uint64_t scan = 0;
    double scan_remaining = 0.0;
    double scan_length = 0.0;
    uint64_t size_bytes = 0;
    std::string telescope;
    std::string utc_time;
    double zenith_angle = 0.0;
    double duration = 0.0;  // seconds
    double start_utc = 0.0; // seconds since 1970
    double bandwidth = 0.0; // MHz
    double tbin = 0.0;
    std::string header_errs;
    std::array<double, 5> outline_times{};
    std::array<double, 5> outline_freqs{};
    bool in_next_collection = false;
    bool allowed = false;
    bool previous_job = false;
    bool downloaded = false;

    // One item of the cloud catalogue table; every key is required. Throws std::out_of_range for a missing key
    // and the conversion errors of std::stod / std::stoull for a number text that does not convert (a negative
    // text for an unsigned field is out of range rather than wrapped). Index 0, flags false, outline filled.
    static std::shared_ptr<OpenDataArchiveFile> from_item(const AttributeMap &item);
    // One entry of a catalogue file buffer that was verified; absent scalars read as 0, absent strings as "".
    static std::shared_ptr<OpenDataArchiveFile> from_fb(const fb::OdaFileEntry &entry);

    // Fills the outline with the closed rectangle of the file's time span and band, corner by corner.
    void bounds();
};

// Object text, then centre frequency, then start time, then index. A NaN number sorts after every other value and
// ties with another NaN, so a damaged catalogue entry cannot break the sets that use this order.
struct ODAFileCompare {
    bool operator()(const std::shared_ptr<OpenDataArchiveFile> &a, const std::shared_ptr<OpenDataArchiveFile> &b) const;
};

using ODAFileSet = std::set<std::shared_ptr<OpenDataArchiveFile>, ODAFileCompare>;

} // namespace zelvane
