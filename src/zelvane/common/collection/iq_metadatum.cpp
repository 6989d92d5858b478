// IQ tile index records and their stored form.
#include "zelvane/common/collection/iq_metadatum.h"

#include "zelvane/common/collection/metadatum_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace zelvane {

// The search-key form leaves startByte, sizeBytes, stopByte, file and the digest at zero, none of
// which the comparator reads.
IQMetadatum::IQMetadatum(const int64_t &ti_, const int64_t &fi_, const int64_t &fes_, const int64_t &ci_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_) {}

// stopByte is derived here, e.g. startByte 4096 and sizeBytes 512 give 4608; digest.size() bytes
// are copied from digest_, so that many must be readable.
IQMetadatum::IQMetadatum(int64_t ti_, int64_t fi_, int64_t fes_, int64_t ci_, uint64_t startByte_, uint64_t sizeBytes_,
                         uint64_t file_, const uint8_t *digest_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_), startByte(startByte_), sizeBytes(sizeBytes_),
      stopByte(startByte_ + sizeBytes_), file(file_) {
    std::copy_n(digest_, digest.size(), digest.begin());
}

std::shared_ptr<IQMetadatum> IQMetadatum::from_record(const uint8_t *record) {
    return metadatum_from_record<IQMetadatum>(record);
}

std::string IQMetadatum::key_text() const {
    return fmt::format("ti({}) fi({}) fes({}) ci({})", ti, fi, fes, ci);
}

std::string IQMetadatum::to_string() const {
    return fmt::format("ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})", ti, fi, fes,
                       ci, file, startByte, sizeBytes, stopByte);
}

// Tiles of one setting and channel lie together, ordered by time and then frequency; records with
// equal keys are equivalent, so a set keeps one and a multiset keeps all.
bool IQMetadatumPtrComp::operator()(const std::shared_ptr<IQMetadatum> &a,
                                    const std::shared_ptr<IQMetadatum> &b) const {
    return std::tie(a->fes, a->ci, a->ti, a->fi) < std::tie(b->fes, b->ci, b->ti, b->fi);
}

// The key goes in as ti, fi, fes, ci, the same order from_record passes to the constructor;
// stopByte is not stored.
MetadatumRecord metadatum_copy(const IQMetadatum &m) {
    return metadatum_record(m.ti, m.fi, m.fes, m.ci, m.startByte, m.sizeBytes, m.file, m.digest);
}

} // namespace zelvane
