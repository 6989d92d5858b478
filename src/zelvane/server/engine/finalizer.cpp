// Publishing a finished collection.
#include "zelvane/server/engine/finalizer.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/collection_records.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/job_progress.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

// Serialises the whole set into one buffer, writes it atomically and hashes that same buffer, so
// the returned BLAKE3 hash matches the file without reading it back. The hash is cleared first, so
// after a failure the caller sees it empty.
template <typename Set>
bool write_records(const std::string &path, const std::shared_ptr<Set> &records,
                   const std::shared_ptr<spdlog::logger> &logger, std::string *hash) {
    if (hash) {
        hash->clear();
    }
    std::string bytes;
    // Each serialised record is appended whole; the reserve assumes METADATUM_RECORD_SIZE bytes
    // per record.
    bytes.reserve(records->size() * METADATUM_RECORD_SIZE);
    for (const auto &record : *records) {
        const MetadatumRecord serialised = metadatum_copy(*record);
        bytes.append(reinterpret_cast<const char *>(serialised.data()), serialised.size());
    }
    try {
        write_file_atomically(path, bytes);
    } catch (const std::exception &error) {
        // A write failure is logged and reported as false; the callers in publish turn it into an
        // exception.
        logger->error("Failed to write {}: {}", path, error.what());
        return false;
    }
    if (hash) {
        *hash = blake3_hex(bytes.data(), bytes.size());
    }
    return true;
}

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// The records whose bytes lie in the last stretch of their data file are read back against their digests, and every
// record must lie within its file: what a power loss or a cut leaves shows there. Throws DamagedStageInput for
// `restart` naming the first data file that fails.
template <typename Records, typename PathOf> void check_tails(const Records &records, PathOf path_of, int8_t restart) {
    // 64 << 20 is 64 MiB: only records ending within this distance of their file's end are read
    // back.
    constexpr uint64_t RECENT_BYTES = uint64_t{64} << 20;
    // The file size for each data-file number, fetched once per file however many records it
    // holds.
    std::map<uint64_t, uint64_t> sizes;
    for (const auto &record : *records) {
        const std::string path = path_of(record->file);
        auto size = sizes.find(record->file);
        if (size == sizes.end()) {
            std::error_code error;
            // A missing, non-regular or unstatable file counts as 0 bytes, so the first record
            // that names it fails the end check below.
            const uint64_t bytes = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
            size = sizes.emplace(record->file, error ? 0 : bytes).first;
        }
        // The damage carries the restart level and the data file's path, so the caller learns
        // which stage to rerun and which file failed.
        const auto damaged = [&](const std::string &what) { return DamagedStageInput(restart, path, what); };
        const uint64_t end = record->startByte + record->sizeBytes;
        // Example: startByte 100 and sizeBytes 50 give an end of 150; a 140-byte file throws.
        if (end > size->second)
            throw damaged(fmt::format("{} holds {} bytes, less than its records name", path, size->second));
        // Example: in a 200 MiB file, a record ending at 100 MiB is skipped (100 + 64 < 200), and
        // one ending at 150 MiB is read back (150 + 64 >= 200).
        if (end + RECENT_BYTES < size->second)
            continue;
        // The file is opened again for each record that is read back; no handle is kept between
        // records.
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        std::vector<uint8_t> bytes(static_cast<size_t>(record->sizeBytes));
        if (!file || std::fseek(file.get(), static_cast<long>(record->startByte), SEEK_SET) != 0 ||
            std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
            throw damaged(fmt::format("{} cannot be read", path));
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(bytes.data(), bytes.size(), digest);
        if (std::memcmp(digest, record->digest.data(), DIGEST_SIZE) != 0)
            throw damaged(fmt::format("{} does not hold what its records name", path));
    }
}

} // namespace

bool write_metadata_file(const std::string &path, const std::shared_ptr<ZelMetadatumSet> &records,
                         const std::shared_ptr<spdlog::logger> &logger, std::string *hash) {
    return write_records(path, records, logger, hash);
}

bool write_metadata_file(const std::string &path, const std::shared_ptr<IQMetadatumSet> &records,
                         const std::shared_ptr<spdlog::logger> &logger, std::string *hash) {
    return write_records(path, records, logger, hash);
}

Finalizer::Finalizer(std::string prep_dir, std::string public_dir, std::string collection_id, bool enable_iq,
                     FinalizeProgress &progress, const CollectionRecords &records,
                     std::shared_ptr<spdlog::logger> logger)
    : prep_dir_(std::move(prep_dir)), public_dir_(std::move(public_dir)), collection_id_(std::move(collection_id)),
      enable_iq_(enable_iq), progress_(progress), records_(records), logger_(std::move(logger)) {}

// Unlike check_tails, this re-reads and hashes every record. One handle per data-file number stays
// open for the whole pass. The result is the path of the first file that fails, or empty when all
// pass.
template <typename Records, typename PathOf>
std::string Finalizer::validate(const Records &records, PathOf path_of, const char *kind) const {
    struct Open {
        std::unique_ptr<std::FILE, FileCloser> file;
        std::string path;
    };
    std::map<uint64_t, Open> files;
    std::vector<uint8_t> bytes;
    for (const auto &record : *records) {
        auto open = files.find(record->file);
        if (open == files.end()) {
            std::string path = path_of(prep_dir_, record->file);
            // The prep copy is preferred; the public one is used only when prep lacks the file and
            // public has it, as after a run that moved some data files before stopping. With
            // neither present, opening the prep path fails and that path is returned.
            if (!fs::exists(path) && fs::exists(path_of(public_dir_, record->file))) {
                path = path_of(public_dir_, record->file);
            }
            std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
            if (!file) {
                logger_->error("Failed to open file in validate {}: {}", kind, path);
                return path;
            }
            open = files.emplace(record->file, Open{std::move(file), path}).first;
        }
        std::FILE *file = open->second.file.get();
        const std::string &path = open->second.path;
        // Seeks anew for each record, so the records of one file may come in any order.
        const int status = std::fseek(file, static_cast<long>(record->startByte), SEEK_SET);
        if (status != 0) {
            logger_->error("Failed to seek in file in validate {}: status {}", kind, status);
            return path;
        }
        if (std::ferror(file)) {
            logger_->error("Failed to seek in file in validate {}: ferror {}", kind, std::ferror(file));
            return path;
        }
        // One buffer is reused and resized for every record.
        bytes.resize(static_cast<size_t>(record->sizeBytes));
        const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
        if (read != bytes.size()) {
            logger_->error("Failed to read file in validate {}: bytes_read {} vs {}", kind, read, bytes.size());
            return path;
        }
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(bytes.data(), bytes.size(), digest);
        if (std::memcmp(digest, record->digest.data(), DIGEST_SIZE) != 0) {
            logger_->error("Hash mismatch in validate {}", kind);
            return path;
        }
    }
    // An empty set also returns empty, having read nothing.
    return {};
}

std::string Finalizer::validate_zls(const std::shared_ptr<ZelMetadatumSet> &records) const {
    return validate(
        records, [&](const std::string &dir, uint64_t n) { return get_zls_path(dir, collection_id_, n, false); },
        "zls");
}

std::string Finalizer::validate_iqs(const std::shared_ptr<IQMetadatumSet> &records) const {
    return validate(
        records, [&](const std::string &dir, uint64_t n) { return get_iqs_path(dir, collection_id_, n, false); },
        "iqs");
}

// Both present: the prep file replaces the public one. Only public: an earlier run already moved
// it, so it is left alone. Only prep: it is moved. Neither: nothing is logged, and the rename
// itself fails with filesystem_error.
void Finalizer::move_to_public(const std::string &prep, const std::string &pub, uint64_t n, bool iq) const {
    const char *prefix = iq ? "iq " : "";
    const bool public_exists = fs::exists(pub);
    const bool prep_exists = fs::exists(prep);
    if (public_exists && prep_exists) {
        logger_->debug("{}public and prep {} exists. Overwrite", prefix, n);
    } else if (public_exists) {
        logger_->debug("{}pub {} exists and prep does not exist. Skip", prefix, n);
        return;
    } else if (prep_exists) {
        logger_->debug("{}prep {} exists. Move to public", prefix, n);
    }
    fs::rename(prep, pub);
}

// Resumes by step. Below FINALIZE_PUBLISHED it publishes. At FINALIZE_PUBLISHED it only removes
// the fragmented files. At FINALIZE_CLEANED or above it checks the collection and removes them
// again. Each checkpoint is saved only after its step returns, so a stop inside publish repeats
// publish, which accepts files that were already moved.
void Finalizer::finalize_and_cleanup(const std::shared_ptr<ZLCMetadata> &collection, int resume_step) {
    logger_->debug("Engine::finalize_and_cleanup()");
    progress_.start_time = unix_time_now();
    // This runs before anything else: a damaged published collection throws here, naming the stage
    // to restart from.
    if (resume_step >= FINALIZE_PUBLISHED) {
        // Once the fragmented files are gone only stage one can make the collection again.
        check_published(*collection, resume_step >= FINALIZE_CLEANED ? CHECKPOINT_LEVEL0 : CHECKPOINT_STAGE2);
    }
    if (resume_step >= FINALIZE_CLEANED) {
        logger_->info("Collection {} is published and cleaned up already; a job with Force Clean builds it again",
                      collection_id_);
        count_published_files();
        // A removal that a power loss undid comes back: nothing else would ever remove those files again.
        remove_fragmented();
        return;
    }
    if (resume_step == FINALIZE_PUBLISHED) {
        logger_->info("Collection {} is published already; removing its fragmented files", collection_id_);
        count_published_files();
    } else {
        save_finalize_checkpoint(prep_dir_, collection, FINALIZE_STARTED, logger_, digests_);
        publish(collection);
        save_finalize_checkpoint(prep_dir_, collection, FINALIZE_PUBLISHED, logger_, digests_);
    }
    // Reached both after a fresh publish and when resuming at FINALIZE_PUBLISHED; FINALIZE_CLEANED
    // is saved only once removal has returned.
    remove_fragmented();
    save_finalize_checkpoint(prep_dir_, collection, FINALIZE_CLEANED, logger_, digests_);
    logger_->debug("Engine::finalize_and_cleanup() complete");
}

// Probes data-file numbers 0, 1, 2 and so on in public until one is missing. Example: files 0 to 2
// give a count of 3 and an index of 2; no files give 0 and 0; a gap stops the count there.
void Finalizer::count_published_files() {
    // Nothing is moved, and the panel shows the data files the collection has.
    int64_t count = 0;
    while (fs::exists(get_zls_path(public_dir_, collection_id_, static_cast<uint64_t>(count), false))) {
        ++count;
    }
    progress_.file_count = count;
    progress_.file_index = std::max<int64_t>(count - 1, 0);
}

void Finalizer::publish(const std::shared_ptr<ZLCMetadata> &collection) {
    // The uuid file may sit in prep or, after an earlier run, already in public; either will do.
    const std::string prep_uuid = get_uuid_path(prep_dir_, collection_id_);
    const std::string public_uuid = get_uuid_path(public_dir_, collection_id_);
    // Without its uuid file a published collection could not be matched with its record: find out before anything
    // is moved.
    if (!fs::exists(prep_uuid) && !fs::exists(public_uuid)) {
        logger_->error("UUID file does not exist: {}", prep_uuid);
        // The job's key set-up made it, before any stage: no stage can make it again.
        throw DamagedStageInput(CHECKPOINT_KEY_CREATED, prep_uuid, "UUID file does not exist");
    }
    make_folders(public_dir_);
    const std::string prep_zlm = get_zlm_path(prep_dir_, collection_id_, false);
    logger_->debug("finalize_and_cleanup loading {}", prep_zlm);
    // Files that are not what the stages before recorded go back to the merge, whose input stage one left synced: the
    // data files may have been moved to public already, so the pyramid alone could not be made again.
    const auto records = as_stage_input(CHECKPOINT_STAGE2, prep_zlm,
                                        [&] { return loadZLM(prep_zlm, false, logger_, 0, collection->zlmHash); });
    // A null or empty set counts as damage; the rbegin dereference below needs at least one
    // record.
    if (!records || records->empty()) {
        logger_->error("Failed to load .zlm metadata during finalize_and_cleanup: {}", prep_zlm);
        throw DamagedStageInput(CHECKPOINT_STAGE2, prep_zlm, "Failed to load metadata");
    }
    logger_->debug("finalize_and_cleanup validating zls hashes");
    if (const std::string damaged = validate_zls(records); !damaged.empty()) {
        throw DamagedStageInput(CHECKPOINT_STAGE2, damaged, ".zls hashes failed validation");
    }
    const std::string public_zlm = get_zlm_path(public_dir_, collection_id_, false);
    std::string hash;
    // The public index is written before any data file moves, and its hash replaces zlmHash in the
    // description.
    if (!write_metadata_file(public_zlm, records, logger_, &hash)) {
        throw std::runtime_error(fmt::format("Failed to write {}", public_zlm));
    }
    collection->zlmHash = hash;
    // The last record in the set's order supplies the maximum time and frequency zooms.
    const ZelMetadatum &last = **records->rbegin();
    collection->maxTimeZoom = last.tz;
    collection->maxFreqZoom = last.fz;
    // Every data file a record names is moved, whichever record names the highest.
    uint64_t zls_files = 0;
    for (const auto &record : *records) {
        zls_files = std::max(zls_files, record->file + 1);
    }
    progress_.file_count = static_cast<int64_t>(zls_files);
    for (uint64_t n = 0; n < zls_files; ++n) {
        progress_.file_index = static_cast<int64_t>(n);
        move_to_public(get_zls_path(prep_dir_, collection_id_, n, false),
                       get_zls_path(public_dir_, collection_id_, n, false), n, false);
    }

    uint64_t iqs_files = 0;
    if (enable_iq_) {
        const std::string prep_iqm = get_iqm_path(prep_dir_, collection_id_, false);
        const std::string public_iqm = get_iqm_path(public_dir_, collection_id_, false);
        std::string source = prep_iqm;
        // Falls back to the public index when prep has none; if neither exists, the merge stage
        // must make it again.
        if (!fs::exists(prep_iqm)) {
            if (!fs::exists(public_iqm)) {
                logger_->error("IQ metadata does not exist: {}", prep_iqm);
                throw DamagedStageInput(CHECKPOINT_STAGE2, prep_iqm, "IQ metadata does not exist");
            }
            source = public_iqm;
        }
        const auto iq_records = as_stage_input(CHECKPOINT_STAGE2, source,
                                               [&] { return loadIQM(source, false, logger_, 0, collection->iqmHash); });
        // Only a null set is rejected here; unlike the .zlm index, an empty IQ index passes and
        // moves no files.
        if (!iq_records) {
            logger_->error("Failed to load .iqm metadata during finalize_and_cleanup: {}", prep_iqm);
            throw DamagedStageInput(CHECKPOINT_STAGE2, source, "Failed to load .iqm metadata");
        }
        if (const std::string damaged = validate_iqs(iq_records); !damaged.empty()) {
            throw DamagedStageInput(CHECKPOINT_STAGE2, damaged, ".iqs hashes failed validation");
        }
        for (const auto &record : *iq_records) {
            iqs_files = std::max(iqs_files, record->file + 1);
        }
        std::string iq_hash;
        if (!write_metadata_file(public_iqm, iq_records, logger_, &iq_hash)) {
            throw std::runtime_error(fmt::format("Failed to write {}", public_iqm));
        }
        collection->iqmHash = iq_hash;
        for (uint64_t n = 0; n < iqs_files; ++n) {
            move_to_public(get_iqs_path(prep_dir_, collection_id_, n, false),
                           get_iqs_path(public_dir_, collection_id_, n, false), n, true);
        }
    }

    // The published files are on the disk before anything records the collection as finished.
    for (uint64_t n = 0; n < zls_files; ++n) {
        sync_file_data(get_zls_path(public_dir_, collection_id_, n, false));
    }
    for (uint64_t n = 0; n < iqs_files; ++n) {
        sync_file_data(get_iqs_path(public_dir_, collection_id_, n, false));
    }
    // The folders are synced after the files, so the renames out of prep and into public are
    // durable too.
    sync_folder(public_dir_);
    sync_folder(prep_dir_);

    // The collection is recorded and its description written only after everything is synced; the
    // uuid file moves last of all.
    records_.record_finished_collection(*collection, collection_id_);
    if (!write_collection_details(public_dir_, collection, logger_, false)) {
        throw std::runtime_error(
            fmt::format("Failed to write the description of collection {} into {}", collection_id_, public_dir_));
    }
    // If prep holds no uuid file, it must already be in public from an earlier run; otherwise a
    // plain runtime_error is thrown, not DamagedStageInput.
    if (fs::exists(prep_uuid)) {
        fs::rename(prep_uuid, public_uuid);
        sync_folder(public_dir_);
    } else if (!fs::exists(public_uuid)) {
        logger_->error("UUID file does not exist: {}", prep_uuid);
        throw std::runtime_error("UUID file does not exist");
    }
}

// Each index is loaded from public with its recorded hash, then check_tails reads back the
// data-file tails. Any DamagedStageInput is logged and rethrown with the same restart level and
// file, under a prefixed message.
void Finalizer::check_published(const ZLCMetadata &collection, int8_t restart) const {
    // Each index is read once: its digest is checked against the description's as its records are loaded.
    try {
        const std::string zlm = get_zlm_path(public_dir_, collection_id_, false);
        check_tails(
            as_stage_input(restart, zlm, [&] { return loadZLM(zlm, false, logger_, 0, collection.zlmHash); }),
            [&](uint64_t n) { return get_zls_path(public_dir_, collection_id_, n, false); }, restart);
        // With IQ disabled, only the .zlm side is checked.
        if (!enable_iq_)
            return;
        const std::string iqm = get_iqm_path(public_dir_, collection_id_, false);
        check_tails(
            as_stage_input(restart, iqm, [&] { return loadIQM(iqm, false, logger_, 0, collection.iqmHash); }),
            [&](uint64_t n) { return get_iqs_path(public_dir_, collection_id_, n, false); }, restart);
    } catch (const DamagedStageInput &damage) {
        logger_->error("The published collection {} is damaged: {}", collection_id_, damage.what());
        throw DamagedStageInput(damage.restart(), damage.file(),
                                fmt::format("The published collection is damaged: {}", damage.what()));
    }
}

void Finalizer::remove_fragmented() const {
    const fs::path fragmented = fs::path(prep_dir_) / "fragmented";
    if (!fs::exists(fragmented)) {
        // A job whose fragmented files were removed by hand, or never made, has nothing left to clean.
        logger_->debug("No fragmented folder in {}", prep_dir_);
        return;
    }
    // Names are gathered first and removed afterwards, so the folder does not change while it is
    // being iterated.
    std::vector<fs::path> doomed;
    for (const auto &entry : fs::directory_iterator(fragmented)) {
        const std::string name = entry.path().filename().string();
        // A prefix test: any entry whose name starts with the collection id is removed, whatever
        // its extension, and a name shorter than the id never matches.
        if (name.compare(0, collection_id_.size(), collection_id_) == 0) {
            doomed.push_back(entry.path());
        }
    }
    for (const fs::path &path : doomed) {
        logger_->debug("deleting {}", path.string());
        fs::remove(path);
    }
    // The checkpoint that follows says they are gone: so must the disk, or they come back after a power loss.
    if (!doomed.empty())
        sync_folder(fragmented);
}

} // namespace zelvane
