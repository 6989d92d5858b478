// Tile index loaders: one pass of 88-byte records, inserted into an ordered set as they come.
#include "zelvane/common/collection/tile_index_loaders.h"

#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/regular_file.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zelvane {
namespace {

struct ZlmKind {
    using Record = ZelMetadatum;
    using Set = ZelMetadatumSet;
    static constexpr const char *LOADER = "loadZLM";
    static std::string duplicate_text(const std::string &path, const Record &added, const Record &stored) {
        return fmt::format("Duplicate metadatum in {}: {} vs {}", path, added.to_string(), stored.to_string());
    }
    static constexpr const char *DUPLICATE_IN_BYTES = "Duplicate metadatum in bytes";
};

struct IqmKind {
    using Record = IQMetadatum;
    using Set = IQMetadatumSet;
    static constexpr const char *LOADER = "loadIQM";
    static std::string duplicate_text(const std::string &path, const Record &, const Record &) {
        return fmt::format("Duplicate iq metadatum in {}", path);
    }
    static constexpr const char *DUPLICATE_IN_BYTES = "Duplicate iq metadatum in bytes";
};

// Records are read this many at a time: one positioned read per piece instead of one per record.
constexpr size_t RECORDS_PER_READ = 1024;

template <typename Kind>
std::shared_ptr<typename Kind::Set> load_index_file(const std::string &path, bool skip_duplicates, int64_t byte_limit,
                                                    const std::string &expected_hash) {
    if (!expected_hash.empty()) {
        const std::string computed = blake3_file_hex(path);
        if (computed != expected_hash) {
            throw std::runtime_error(
                fmt::format("Hash mismatch for {} during {}. {} vs {}", path, Kind::LOADER, computed, expected_hash));
        }
    }
    // Only a regular file: a pipe would block the open, a device could be read for ever.
    const RegularFile file(path, RegularFile::NO_LIMIT, Links::REFUSE);
    if (!file.is_open()) {
        if (file.refusal() == RegularFile::Refusal::NOT_REGULAR)
            throw std::runtime_error(fmt::format("Failed to read {}", path));
        throw std::runtime_error(fmt::format("Unable to open {}", path));
    }

    auto set = std::make_shared<typename Kind::Set>();
    std::vector<uint8_t> piece(RECORDS_PER_READ * METADATUM_RECORD_SIZE);
    uint64_t position = 0;
    bool at_end = false;
    while (!at_end && (byte_limit <= 0 || position < static_cast<uint64_t>(byte_limit))) {
        bool failed = false;
        const size_t got = read_at(file.fd(), piece.data(), piece.size(), position, &failed);
        if (failed)
            throw std::runtime_error(fmt::format("Failed to read {}", path));
        at_end = got < piece.size(); // a partial record there is ignored
        for (size_t offset = 0; offset + METADATUM_RECORD_SIZE <= got; offset += METADATUM_RECORD_SIZE) {
            // The limit is tested before each record, as a record-by-record reader would.
            if (byte_limit > 0 && position + offset >= static_cast<uint64_t>(byte_limit))
                return set;
            const uint8_t *record = piece.data() + offset;
            auto [where, inserted] = set->insert(Kind::Record::from_record(record));
            if (!inserted && !skip_duplicates) {
                throw std::runtime_error(Kind::duplicate_text(path, *Kind::Record::from_record(record), **where));
            }
        }
        position += got;
    }
    return set;
}

template <typename Kind>
std::shared_ptr<typename Kind::Set> load_index_bytes(const std::vector<uint8_t> &bytes, bool skip_duplicates,
                                                     const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                                     const std::string &expected_hash) {
    if (!expected_hash.empty() && blake3_hex(bytes.data(), bytes.size()) != expected_hash) {
        log->error("hash mismatch for bytes during {}", Kind::LOADER);
        return nullptr;
    }
    auto set = std::make_shared<typename Kind::Set>();
    for (size_t offset = 0; offset + METADATUM_RECORD_SIZE <= bytes.size(); offset += METADATUM_RECORD_SIZE) {
        if (byte_limit > 0 && offset >= static_cast<uint64_t>(byte_limit))
            break;
        if (!set->insert(Kind::Record::from_record(bytes.data() + offset)).second && !skip_duplicates) {
            log->error(Kind::DUPLICATE_IN_BYTES);
            return nullptr;
        }
    }
    return set;
}

} // namespace

std::shared_ptr<ZelMetadatumSet> loadZLM(const std::string &path, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger> &, int64_t byte_limit,
                                         const std::string &expected_hash) {
    return load_index_file<ZlmKind>(path, skip_duplicates, byte_limit, expected_hash);
}

std::shared_ptr<ZelMetadatumSet> loadZLM(const std::vector<uint8_t> &bytes, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                         const std::string &expected_hash) {
    return load_index_bytes<ZlmKind>(bytes, skip_duplicates, log, byte_limit, expected_hash);
}

std::shared_ptr<IQMetadatumSet> loadIQM(const std::string &path, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger> &, int64_t byte_limit,
                                        const std::string &expected_hash) {
    return load_index_file<IqmKind>(path, skip_duplicates, byte_limit, expected_hash);
}

std::shared_ptr<IQMetadatumSet> loadIQM(const std::vector<uint8_t> &bytes, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                        const std::string &expected_hash) {
    return load_index_bytes<IqmKind>(bytes, skip_duplicates, log, byte_limit, expected_hash);
}

namespace {

// Tiles whose index range along one axis covers `span` with tiles of `extent`: the range of floor(x / extent) over
// the span, with two tiles of room on either side for edges that rounding moves.
double tiles_across(double span, double extent) {
    return std::floor(span / extent) + 5.0;
}

// Beyond this zoom one tile spans more than any recording; a description claiming more is not believed.
constexpr int64_t MAX_ZOOM = 62;

bool usable_grid(const ZLCMetadata &d) {
    const auto &time = d.bounds.time;
    const auto &freq = d.bounds.freq;
    return std::isfinite(d.gridSec) && std::isfinite(d.gridHz) && d.gridSec > 0 && d.gridHz > 0 &&
           std::isfinite(time.min) && std::isfinite(time.max) && std::isfinite(freq.min) && std::isfinite(freq.max) &&
           time.max >= time.min && freq.max >= freq.min && d.maxTimeZoom >= 0 && d.maxFreqZoom >= 0 &&
           d.maxTimeZoom <= MAX_ZOOM && d.maxFreqZoom <= MAX_ZOOM;
}

// Records as bytes, twice over for records written again by a resumed stage; nothing when beyond any file.
std::optional<uint64_t> record_bytes(double records) {
    const double bytes = 2.0 * records * static_cast<double>(METADATUM_RECORD_SIZE);
    if (!(bytes < 0x1p62))
        return std::nullopt;
    return static_cast<uint64_t>(bytes);
}

// Sides beyond this are no tile any writer makes.
constexpr int64_t MAX_TILE_SIDE = 1 << 15;
// PNG chunks and the zlib frame around stored pixel rows, and the record's own fields, with room to spare.
constexpr uint64_t TILE_RECORD_OVERHEAD = 64 << 10;

// `images` PNG pictures of the tile's size, uncompressed (deflate's stored blocks add 5 bytes in 65535, a chunk
// header 12 bytes in 8192: a fiftieth covers both), plus the overhead.
std::optional<uint64_t> tile_record_bytes(const ZLCMetadata &d, uint64_t images) {
    const int64_t width = d.tileSize.width;
    const int64_t height = d.tileSize.height;
    if (width <= 0 || height <= 0 || width > MAX_TILE_SIDE || height > MAX_TILE_SIDE)
        return std::nullopt;
    const uint64_t raw = static_cast<uint64_t>(height) * (1 + static_cast<uint64_t>(width) * 4 * 2);
    return images * (raw + raw / 50 + TILE_RECORD_OVERHEAD) + TILE_RECORD_OVERHEAD;
}

} // namespace

std::optional<uint64_t> max_zls_tile_bytes(const ZLCMetadata &description) {
    return tile_record_bytes(description, 3);
}

std::optional<uint64_t> max_iqs_tile_bytes(const ZLCMetadata &description) {
    return tile_record_bytes(description, 2);
}

std::optional<uint64_t> max_zlm_bytes(const ZLCMetadata &description) {
    if (!usable_grid(description))
        return std::nullopt;
    const double duration = description.bounds.time.max - description.bounds.time.min;
    const double bandwidth = description.bounds.freq.max - description.bounds.freq.min;
    double records = 0;
    for (int64_t tz = 0; tz <= description.maxTimeZoom; ++tz) {
        const double across_time = tiles_across(duration, std::ldexp(description.gridSec, static_cast<int>(tz)));
        for (int64_t fz = 0; fz <= description.maxFreqZoom; ++fz)
            records += across_time * tiles_across(bandwidth, std::ldexp(description.gridHz, static_cast<int>(fz)));
    }
    return record_bytes(records);
}

std::optional<uint64_t> max_iqm_bytes(const ZLCMetadata &description) {
    if (!usable_grid(description))
        return std::nullopt;
    const double across_time =
        tiles_across(description.bounds.time.max - description.bounds.time.min, description.gridSec);
    const auto across_band = [&](const Range &band) {
        return std::isfinite(band.max - band.min) ? tiles_across(std::max(0.0, band.max - band.min), description.gridHz)
                                                  : INFINITY;
    };
    // IQ tiles lie on the level-0 grid, channel by channel of each front-end setting.
    double records = 0;
    for (const FrontEndSetting &setting : description.frontEndSettings) {
        for (const Range &channel : setting.channelsHz)
            records += across_time * across_band(channel);
    }
    if (records == 0) // a description without channels: the whole band as one
        records = across_time * across_band(Range{description.bounds.freq.min, description.bounds.freq.max});
    return record_bytes(records);
}

} // namespace zelvane
