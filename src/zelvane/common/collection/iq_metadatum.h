// Index record of one IQ tile: its key (time, frequency, front-end setting, channel), location and digest.
// A value type: any thread, one writer at a time; the index sets and their comparator only read the records.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace zelvane {

struct IQMetadatum {
    int64_t ti = 0;
    int64_t fi = 0;
    int64_t fes = 0; // front-end setting index
    int64_t ci = 0;  // channel index within that setting
    uint64_t startByte = 0;
    uint64_t sizeBytes = 0;
    uint64_t stopByte = 0; // startByte + sizeBytes; never stored
    uint64_t file = 0;     // n of the data file "{basename}-{n}.iqs"
    TileDigest digest{};

    // A search key: every other member zero.
    IQMetadatum(const int64_t &ti, const int64_t &fi, const int64_t &fes, const int64_t &ci);
    IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint64_t startByte, uint64_t sizeBytes, uint64_t file,
                const uint8_t *digest);

    // The 88 bytes must be readable at `record`.
    static std::shared_ptr<IQMetadatum> from_record(const uint8_t *record);

    // "ti({}) fi({}) fes({}) ci({})"
    std::string key_text() const;
    // "ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})"
    std::string to_string() const;
};

// Orders by fes, ci, ti, fi.
struct IQMetadatumPtrComp {
    bool operator()(const std::shared_ptr<IQMetadatum> &a, const std::shared_ptr<IQMetadatum> &b) const;
};

using IQMetadatumSet = std::set<std::shared_ptr<IQMetadatum>, IQMetadatumPtrComp>;
using IQMetadatumMultiset = std::multiset<std::shared_ptr<IQMetadatum>, IQMetadatumPtrComp>;

MetadatumRecord metadatum_copy(const IQMetadatum &metadatum);

} // namespace zelvane
