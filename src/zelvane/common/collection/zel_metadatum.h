// Index record of one spectrogram tile: its key, where its bytes lie and their digest.
// A value type: any thread, one writer at a time; the index sets and their comparator only read the records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace zelvane {

// Size of one stored index record, spectrogram or IQ.
inline constexpr size_t METADATUM_RECORD_SIZE = 88;
using MetadatumRecord = std::array<uint8_t, METADATUM_RECORD_SIZE>;
using TileDigest = std::array<uint8_t, 32>;

class ZelMetadatum {
public:
    int64_t ti = 0;
    int64_t fi = 0;
    int64_t tz = 0;
    int64_t fz = 0;
    uint64_t startByte = 0;
    uint64_t sizeBytes = 0;
    uint64_t stopByte = 0; // startByte + sizeBytes; never stored
    uint64_t file = 0;     // n of the data file "{basename}-{n}.zls"
    TileDigest digest{};

    // A search key: every other member zero.
    ZelMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz);
    ZelMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t startByte, uint64_t sizeBytes, uint64_t file,
                 const uint8_t *digest);

    // The 88 bytes must be readable at `record`.
    static std::shared_ptr<ZelMetadatum> from_record(const uint8_t *record);

    // "ti({}) fi({}) tz({}) fz({})"
    std::string key_text() const;
    // "ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})"
    std::string to_string() const;
};

// Orders by tz, fz, ti, fi, so a set walks zoom level by zoom level, each in time-then-frequency order.
struct ZelMetadatumPtrComp {
    bool operator()(const std::shared_ptr<ZelMetadatum> &a, const std::shared_ptr<ZelMetadatum> &b) const;
};

using ZelMetadatumSet = std::set<std::shared_ptr<ZelMetadatum>, ZelMetadatumPtrComp>;
using ZelMetadatumMultiset = std::multiset<std::shared_ptr<ZelMetadatum>, ZelMetadatumPtrComp>;

// The stored 88-byte record: ti, fi, tz, fz, startByte, sizeBytes, file little-endian, then the digest.
MetadatumRecord metadatum_copy(const ZelMetadatum &metadatum);

} // namespace zelvane
