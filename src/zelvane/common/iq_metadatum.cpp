// IQ tile index records and their stored form.
#include "zelvane/common/iq_metadatum.h"

#include "zelvane/common/little_endian.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace zelvane {

IQMetadatum::IQMetadatum(const int64_t &ti_, const int64_t &fi_, const int64_t &fes_, const int64_t &ci_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_) {}

// stopByte is derived here as the exclusive end of the byte range, so start 100 with size 20 stops
// at 120. It is not part of the stored record and is recomputed when from_record builds the
// object.
IQMetadatum::IQMetadatum(int64_t ti_, int64_t fi_, int64_t fes_, int64_t ci_, uint64_t startByte_, uint64_t sizeBytes_,
                         uint64_t file_, const uint8_t *digest_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_), startByte(startByte_), sizeBytes(sizeBytes_),
      stopByte(startByte_ + sizeBytes_), file(file_) {
    // Copies exactly digest.size() bytes, so `digest_` must point to at least that many.
    std::copy_n(digest_, digest.size(), digest.begin());
}

std::shared_ptr<IQMetadatum> IQMetadatum::from_record(const uint8_t *record) {
    // Seven little-endian 8-byte fields at offsets 0 to 48, in the order ti, fi, fes, ci,
    // startByte, sizeBytes, file, followed by the digest from byte 56. metadatum_copy writes the
    // same layout back.
    return std::make_shared<IQMetadatum>(load_le<int64_t>(record), load_le<int64_t>(record + 8),
                                         load_le<int64_t>(record + 16), load_le<int64_t>(record + 24),
                                         load_le<uint64_t>(record + 32), load_le<uint64_t>(record + 40),
                                         load_le<uint64_t>(record + 48), record + 56);
}

std::string IQMetadatum::key_text() const {
    return fmt::format("ti({}) fi({}) fes({}) ci({})", ti, fi, fes, ci);
}

std::string IQMetadatum::to_string() const {
    return fmt::format("ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})", ti, fi, fes,
                       ci, file, startByte, sizeBytes, stopByte);
}

bool IQMetadatumPtrComp::operator()(const std::shared_ptr<IQMetadatum> &a,
                                    const std::shared_ptr<IQMetadatum> &b) const {
    // Compares fes first, then ci, ti and fi, so an ordered set of these groups entries by fes.
    // The file, byte range and digest play no part.
    return std::tie(a->fes, a->ci, a->ti, a->fi) < std::tie(b->fes, b->ci, b->ti, b->fi);
}

MetadatumRecord metadatum_copy(const IQMetadatum &m) {
    MetadatumRecord record{};
    store_le(record.data(), m.ti);
    store_le(record.data() + 8, m.fi);
    store_le(record.data() + 16, m.fes);
    store_le(record.data() + 24, m.ci);
    store_le(record.data() + 32, m.startByte);
    store_le(record.data() + 40, m.sizeBytes);
    store_le(record.data() + 48, m.file);
    std::copy(m.digest.begin(), m.digest.end(), record.begin() + 56);
    return record;
}

} // namespace zelvane
