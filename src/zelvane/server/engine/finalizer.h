// The last step of a job: every tile proved against its index record, the collection published from prep into
// public, its final record made, its description written in clear beside it, its uuid file moved along and its
// fragmented level-0 files removed, with a finalize checkpoint before, in the middle and after.
#pragma once

#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/engine/checkpoint_file.h"

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;
struct FinalizeProgress;
class CollectionRecords;

// Writes the records in set order as 88-byte index records, replacing `path` whole (never half-written). When `hash`
// is given it receives the blake3 hex of the file written. False, after an error line, when the file could not be
// written; `hash` is then left empty.
bool write_metadata_file(const std::string &path, const std::shared_ptr<ZelMetadatumSet> &records,
                         const std::shared_ptr<spdlog::logger> &logger, std::string *hash = nullptr);
bool write_metadata_file(const std::string &path, const std::shared_ptr<IQMetadatumSet> &records,
                         const std::shared_ptr<spdlog::logger> &logger, std::string *hash = nullptr);

// Runs on the job thread; changes the job's description (index hashes, zoom limits) without a lock.
class Finalizer {
public:
    Finalizer(std::string prep_dir, std::string public_dir, std::string collection_id, bool enable_iq,
              FinalizeProgress &progress, const CollectionRecords &records, std::shared_ptr<spdlog::logger> logger);

    // `resume_step` is the step of a finalize checkpoint the job resumed from, or -1 for none. A collection already
    // published (step 1) only has its fragmented files removed; one finished (step 2) is left as it is, so that
    // running a completed job again changes nothing, but for fragmented files of the collection that a power loss
    // brought back, which are removed again. The removals are synced before the step-2 checkpoint. Throws
    // std::runtime_error or std::filesystem::filesystem_error. A published collection (step 1 or 2) is first checked
    // against its description: an index whose digest differs or data files shorter than their records, or spoilt at
    // their ends, throw DamagedStageInput, as do tiles that fail the checks before publishing.
    void finalize_and_cleanup(const std::shared_ptr<ZLCMetadata> &collection, int resume_step);

    // The digests the job's checkpoints carry; the finalize checkpoints keep them, so that a job can still go back to
    // the merge.
    void set_input_digests(StageInputDigests digests) { digests_ = std::move(digests); }

    // Every tile's bytes against its digest. A data file no longer in prep is read from public, where an
    // interrupted finalize moved it. The data file whose tile fails, empty when every tile holds.
    std::string validate_zls(const std::shared_ptr<ZelMetadatumSet> &records) const;
    std::string validate_iqs(const std::shared_ptr<IQMetadatumSet> &records) const;

private:
    void publish(const std::shared_ptr<ZLCMetadata> &collection);
    void remove_fragmented() const;
    void count_published_files();
    // Throws DamagedStageInput for `restart`, naming the file, when the published collection is not as recorded.
    void check_published(const ZLCMetadata &collection, int8_t restart) const;
    void move_to_public(const std::string &prep, const std::string &pub, uint64_t n, bool iq) const;
    template <typename Records, typename PathOf>
    std::string validate(const Records &records, PathOf path_of, const char *kind) const;

    std::string prep_dir_;
    std::string public_dir_;
    std::string collection_id_;
    bool enable_iq_;
    FinalizeProgress &progress_;
    const CollectionRecords &records_;
    std::shared_ptr<spdlog::logger> logger_;
    StageInputDigests digests_;
};

} // namespace zelvane
