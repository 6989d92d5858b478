// Spectrogram tile index records and their stored form.
#include "zelvane/common/collection/zel_metadatum.h"

#include "zelvane/common/collection/metadatum_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace zelvane {

ZelMetadatum::ZelMetadatum(int64_t ti_, int64_t fi_, int64_t tz_, int64_t fz_) : ti(ti_), fi(fi_), tz(tz_), fz(fz_) {}

// digest_ must point at 32 readable bytes, since copy_n copies exactly digest.size(). stopByte is
// derived here and is never read from a record.
ZelMetadatum::ZelMetadatum(int64_t ti_, int64_t fi_, int64_t tz_, int64_t fz_, uint64_t startByte_, uint64_t sizeBytes_,
                           uint64_t file_, const uint8_t *digest_)
    : ti(ti_), fi(fi_), tz(tz_), fz(fz_), startByte(startByte_), sizeBytes(sizeBytes_),
      stopByte(startByte_ + sizeBytes_), file(file_) {
    std::copy_n(digest_, digest.size(), digest.begin());
}

// The 88-byte decoding is done by the shared template metadatum_from_record; this only names the
// type.
std::shared_ptr<ZelMetadatum> ZelMetadatum::from_record(const uint8_t *record) {
    return metadatum_from_record<ZelMetadatum>(record);
}

std::string ZelMetadatum::key_text() const {
    return fmt::format("ti({}) fi({}) tz({}) fz({})", ti, fi, tz, fz);
}

std::string ZelMetadatum::to_string() const {
    return fmt::format("ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})", ti, fi, tz, fz,
                       startByte, sizeBytes, stopByte);
}

bool ZelMetadatumPtrComp::operator()(const std::shared_ptr<ZelMetadatum> &a,
                                     const std::shared_ptr<ZelMetadatum> &b) const {
    // Only the key is compared, so two records with the same key but different byte ranges are
    // equal; this is what the loaders' set treats as a duplicate. For example, tz 0, fz 1, ti 5
    // sorts after tz 0, fz 0, ti 9.
    return std::tie(a->tz, a->fz, a->ti, a->fi) < std::tie(b->tz, b->fz, b->ti, b->fi);
}

// stopByte is not passed, because it is recomputed from startByte and sizeBytes when read.
MetadatumRecord metadatum_copy(const ZelMetadatum &m) {
    return metadatum_record(m.ti, m.fi, m.tz, m.fz, m.startByte, m.sizeBytes, m.file, m.digest);
}

} // namespace zelvane
