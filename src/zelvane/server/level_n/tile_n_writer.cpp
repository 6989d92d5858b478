// Level-N tile writer: appends parent tiles after the level-0 set, reads tiles back, saves and resumes checkpoints.
#include "zelvane/server/level_n/tile_n_writer.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/system_memory.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"
#include "zelvane/zls_tile_generated.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <opencv2/core/mat.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// The first `size` bytes of a file; throws when it holds fewer.
std::vector<uint8_t> read_prefix(const TileFileOptions &options, const std::string &path, uint64_t size) {
    // The descriptor is closed before the length is checked, so a file that is too short does not
    // leave it open. A read of 0 bytes returns an empty vector as long as the file opens.
    std::vector<uint8_t> bytes(size);
    const int fd = options.open_file(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(fmt::format("Unable to open {}: {}", path, std::strerror(errno)));
    const size_t got = read_at(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (got != bytes.size())
        throw std::runtime_error(fmt::format("Failed to read {} bytes of {}: only {} there", size, path, got));
    return bytes;
}

// This stage's texts for failures of the shared appender, which the writer makes when it starts its pyramid afresh
// (`fresh_failure`: the text for an index that cannot be continued after its level-0 records) or resumes a
// checkpoint of `meta_size` index bytes (empty `fresh_failure`).
TileFileNames stage3_file_names(const std::string &fresh_failure, uint64_t meta_size) {
    // The rollover, write and data-file texts are the same for a fresh start and a resume; only
    // the two index texts differ. For example, a resume with meta_size 4096 reports "Failed to
    // seek to position 4096 in meta file...".
    TileFileNames names{"Stage3Writer", "zlm"};
    names.rollover_failed = [](uint64_t n, const std::string &path) {
        return fmt::format("Failed to touch zls file {} {}. It was opened because the previous file got too big", n,
                           path);
    };
    names.data_write_failed = [](uint64_t n) {
        return fmt::format("Stage3Writer::saveChunkToDisk failed to write to zls file {}", n);
    };
    names.data_end_wrong = [](uint64_t, uint64_t expected, int64_t told) {
        return fmt::format("Stage3Writer::saveChunkToDisk failed to ftell after fwrite! {} vs {}", expected, told);
    };
    names.index_write_failed = "Stage3Writer::saveChunkToDisk failed to write to meta file";
    names.data_open_failed = [](uint64_t, const std::string &path) {
        return fmt::format("Failed to open zls file {} for read/write during loadCheckpoint", path);
    };
    names.data_seek_failed = [](uint64_t n, uint64_t position) {
        return fmt::format("Failed to seek to position {} in file {} in Stage3Writer::loadCheckpoint", position, n);
    };
    const std::string index_failed =
        fresh_failure.empty()
            ? fmt::format("Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", meta_size)
            : fresh_failure;
    // Seek and open failures on the index share one text; the number or path that the appender
    // passes in is ignored.
    names.index_seek_failed = [index_failed](uint64_t) { return index_failed; };
    names.index_open_failed = [index_failed](const std::string &) { return index_failed; };
    return names;
}

// Returns 0 and sets `regular` false for a missing file, a directory or any other non-regular
// entry. Callers must check the flag, because a regular empty file also returns 0.
uint64_t regular_file_size(const std::string &path, bool &regular) {
    // The throwing forms: a missing file is an answer, any other failure to look propagates.
    regular = fs::is_regular_file(fs::status(path));
    return regular ? static_cast<uint64_t>(fs::file_size(path)) : 0;
}

} // namespace

TileNWriter::TileNWriter(const std::string &prep_dir, std::shared_ptr<ZLCMetadata> collection,
                         TileNWriterOptions options)
    : logger_(get_logger("Stage3Writer")), prep_dir_(prep_dir), collection_(std::move(collection)),
      basename_(collection_->basename), H_(collection_->tileSize.height), W_(collection_->tileSize.width),
      options_(std::move(options)) {
    // Tile sizes are checked here so that the division by W x H in checkpoint_usable always has a
    // positive divisor.
    if (H_ <= 0 || W_ <= 0)
        throw std::runtime_error(fmt::format("Stage3Writer: tile size {} x {} is not usable", W_, H_));
    // Refuses a basename that is not one before any file is touched.
    (void)index_path();
}

// Closes every descriptor that prepare_level0 and open_for_reading collected, in file-number
// order. Entries below 0 are skipped.
TileNWriter::~TileNWriter() {
    for (int fd : data_fds_) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string TileNWriter::data_path(uint64_t n) const {
    return get_zls_path(prep_dir_, basename_, n, false);
}

std::string TileNWriter::index_path() const {
    return get_zlm_path(prep_dir_, basename_, false);
}

// Returns -1 until continue_files has created the appender.
int64_t TileNWriter::meta_pos() const {
    return files_ ? files_->meta_pos() : -1;
}

std::string TileNWriter::meta_hash() const {
    return files_ ? files_->meta_hash() : std::string();
}

// Order matters here. digests_ must be read from the checkpoint before merged_known() is asked.
// merged_intact_ must be settled before prepare_level0 runs, because it decides which records
// count as level 0.
std::shared_ptr<ZelMetadatumSet> TileNWriter::prepare() {
    // The merge's own record of its index decides what the level-0 records are: an index cut or spoilt after it
    // would otherwise make a pyramid that lacks tiles, and still verify.
    {
        std::vector<uint8_t> buffer;
        const fb::Checkpoint *root = read_checkpoint(prep_dir_, collection_, buffer, logger_);
        if (root != nullptr)
            digests_ = stage_input_digests(*root);
    }
    // If read_prefix throws because the index is missing or shorter than the stored size,
    // merged_intact_ stays false and the check below reports merge damage.
    if (merged_known()) {
        try {
            const std::vector<uint8_t> prefix =
                read_prefix(options_.files, index_path(), static_cast<uint64_t>(digests_.merged_zlm_size));
            merged_intact_ = blake3_hex(prefix.data(), prefix.size()) == digests_.merged_zlm;
        } catch (const std::runtime_error &error) {
            logger_->error("{}", error.what());
        }
    }
    if (merged_known() && !merged_intact_)
        merge_damage(index_path(), fmt::format("The merged index {} is not as the merge left it", index_path()));
    // Whatever fails on the merged index (missing, cut, records that do not read) is the merge's to make again.
    return as_stage_input(CHECKPOINT_STAGE2, index_path(), [&] { return prepare_level0(); });
}

void TileNWriter::merge_damage(const std::string &file, const std::string &what) const {
    logger_->error("{}", what);
    throw DamagedStageInput(CHECKPOINT_STAGE2, file, what);
}

std::shared_ptr<ZelMetadatumSet> TileNWriter::prepare_level0() {
    const std::string zlm = index_path();
    std::shared_ptr<ZelMetadatumSet> all;
    std::shared_ptr<ZelMetadatumSet> merged;
    // `merged` holds only the first merged_zlm_size bytes of records. The second, unbounded load
    // is used only for logging counts, and it falls back to `merged` when the records after it do
    // not parse.
    if (merged_intact_) {
        // Level-0 records are the merge's alone; the rest is counted for the log, as far as it can be read.
        merged = loadZLM(zlm, false, logger_, digests_.merged_zlm_size, "");
        try {
            all = loadZLM(zlm, false, logger_, -1, "");
        } catch (const std::runtime_error &error) {
            logger_->warn("Records after the merged ones are not readable: {}", error.what());
            all = merged;
        }
    } else {
        all = loadZLM(zlm, false, logger_, -1, "");
    }
    logger_->debug("Loaded {} tiles from {}", all->size(), zlm);

    // counts and files only feed the debug log below. They cover every level in the index,
    // including parents that an earlier run of this stage left behind.
    std::map<std::pair<int64_t, int64_t>, uint64_t> counts;
    std::map<std::pair<int64_t, int64_t>, std::set<uint64_t>> files;
    auto level0 = std::make_shared<ZelMetadatumSet>();
    for (const auto &record : *all) {
        counts[{record->tz, record->fz}] += 1;
        files[{record->tz, record->fz}].insert(record->file);
        // Without an intact merge record, every tz = 0, fz = 0 record in the whole index counts as
        // level 0. With one, only those inside the merged prefix count.
        if (record->tz != 0 || record->fz != 0 || (merged && merged->count(record) == 0))
            continue; // left by an earlier run of this stage
        logger_->trace("Tile {} {} {} {}", record->ti, record->fi, record->tz, record->fz);
        if (level0->empty())
            logger_->debug("First level 0 tile: {}", record->to_string());
        // cur_file_ind_ ends as the highest data-file number that any level-0 record names.
        cur_file_ind_ = std::max(cur_file_ind_, static_cast<int64_t>(record->file));
        level0->insert(record);
    }
    logger_->debug("Tile counts:");
    for (const auto &[level, count] : counts)
        logger_->debug("tz={} fz={} count={}", level.first, level.second, count);
    logger_->debug("Tile files:");
    for (const auto &[level, numbers] : files) {
        std::string list;
        for (uint64_t n : numbers)
            list += (list.empty() ? "" : ",") + std::to_string(n);
        logger_->debug("tz={} fz={} files={}", level.first, level.second, list);
    }
    logger_->debug("Now have {} tiles", level0->size());

    // The end of level 0 is the largest stopByte among the level-0 records in that last file. For
    // example, records ending at 1000 and 5000 in file 2 give curFilePos 5000.
    for (const auto &record : *level0) {
        if (static_cast<int64_t>(record->file) == cur_file_ind_)
            cur_file_pos_ = std::max(cur_file_pos_, static_cast<int64_t>(record->stopByte));
    }
    logger_->debug("curFileInd = {}, curFilePos = {}", cur_file_ind_, cur_file_pos_);
    // If no level-0 record was kept, nothing raised cur_file_ind_ from its starting value, and
    // this is treated as merge damage.
    if (cur_file_ind_ < 0) {
        merge_damage(
            zlm, fmt::format("Failed to open zls file {} in read/write mode in Stage3Writer prepare", cur_file_ind_));
    }

    // The data file that parents are appended to must open for writing as well. The merge wrote these files: one
    // that is gone is the merge's to make again.
    for (int64_t n = 0; n <= cur_file_ind_; ++n) {
        const bool last = n == cur_file_ind_;
        const std::string path = data_path(static_cast<uint64_t>(n));
        const int fd = options_.files.open_file(path, (last ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0 && last)
            merge_damage(path, fmt::format("Failed to open zls file {} in read/write mode in Stage3Writer prepare", n));
        if (fd < 0)
            merge_damage(path, fmt::format("Failed to open zls file {} in read mode in Stage3Writer prepare", n));
        data_fds_.push_back(fd);
    }
    // This guards the index-equals-file-number rule: it catches a data_fds_ that already held
    // entries before this loop ran.
    if (data_fds_.size() != static_cast<size_t>(cur_file_ind_ + 1))
        throw std::runtime_error("Error in file indexing in Stage3Writer.prepare()");
    bool regular = false;
    const std::string last_path = data_path(static_cast<uint64_t>(cur_file_ind_));
    // A file whose size is below the end of its level-0 tiles, or one that is not a regular file
    // and so reports 0, is rejected as merge damage.
    const uint64_t last_size = regular_file_size(last_path, regular);
    if (last_size < static_cast<uint64_t>(cur_file_pos_)) {
        // The level-0 tiles would end past the end of their file: the merge's output is damaged.
        logger_->error("zls file {} holds {} bytes, but its level 0 tiles end at {}", cur_file_ind_, last_size,
                       cur_file_pos_);
        merge_damage(last_path,
                     fmt::format("Failed to move put pointer to end of stage 1 in zls! {} is shorter than the merge "
                                 "left it: {} of {} bytes",
                                 last_path, last_size, cur_file_pos_));
    }
    logger_->debug("Have {} existing level 0 files", data_fds_.size());
    // The index is opened read-write only to prove it can be appended to; the descriptor is closed
    // at once, and the appender opens its own later.
    const int index_fd = options_.files.open_file(zlm, O_RDWR | O_CLOEXEC);
    if (index_fd < 0) {
        logger_->error("Failed to open {} for appending: {}", zlm, std::strerror(errno));
        merge_damage(zlm, fmt::format("Failed to open zlm file {} for appending in Stage3Writer prepare", zlm));
    }
    ::close(index_fd);

    // These three values mark where level 0 ends. checkpoint_usable rejects any checkpoint before
    // them, and start_fresh resumes exactly at them. level0_file_ind_ also serves as the "prepare
    // has run" check in loadCheckpoint.
    level0_count_ = level0->size();
    level0_file_ind_ = cur_file_ind_;
    level0_file_pos_ = cur_file_pos_;
    return level0;
}

// Opens every data file from the current count up to `up_to`, one at a time and in order, under
// the same mutex that read_tile uses. Files that are already open are left alone, so repeated
// calls are cheap.
void TileNWriter::open_for_reading(uint64_t up_to) {
    const std::lock_guard lock(fds_mutex_);
    while (data_fds_.size() <= up_to) {
        const uint64_t n = data_fds_.size();
        const std::string path = data_path(n);
        const int fd = options_.files.open_file(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(fmt::format(
                "Failed to touch zls file {} {}. It was opened because the previous file got too big", n, path));
        }
        logger_->debug("Opening file {} for reading, index {}", n, data_fds_.size());
        data_fds_.push_back(fd);
    }
}

// Deletes files n + 1, n + 2 and onward until the first number with no file. For example, with n =
// 3 and files 4, 5 and 7 present, 4 and 5 are removed and 7 is left.
void TileNWriter::remove_data_files_after(uint64_t n) {
    for (uint64_t m = n + 1;; ++m) {
        const std::string path = data_path(m);
        if (!fs::exists(path))
            break;
        logger_->info("Removing {}: written after the last checkpoint of an earlier run", path);
        fs::remove(path);
    }
}

// There are two kinds of rejection. A checkpoint that lies before the end of level 0, or whose
// index size is not a whole number of records, is simply refused. A checkpoint whose files are
// missing or too short goes through `lost`, which also records the reason in went_back_.
bool TileNWriter::checkpoint_usable(int64_t file_ind, int64_t file_pos, int64_t meta_size, uint64_t max_pile_size) {
    // Files that hold less than the checkpoint names lost what was written before it: the pyramid goes back to its
    // start, and says so.
    const auto lost = [&](const std::string &what) {
        logger_->error("Checkpoint invalid: {}", what);
        went_back_ = what;
        return false;
    };
    // meta_size must be at least level0_count_ records long and a multiple of
    // METADATUM_RECORD_SIZE. Within the level-0 file, the data position must not precede
    // level0_file_pos_.
    const int64_t level0_bytes = static_cast<int64_t>(level0_count_ * METADATUM_RECORD_SIZE);
    if (file_ind < level0_file_ind_ || file_pos < 0 || meta_size < level0_bytes ||
        meta_size % static_cast<int64_t>(METADATUM_RECORD_SIZE) != 0 ||
        (file_ind == level0_file_ind_ && file_pos < level0_file_pos_)) {
        logger_->error("Checkpoint invalid: file {} at {} with {} index bytes lies before the end of the level 0 "
                       "tiles (file {} at {} with {} index bytes)",
                       file_ind, file_pos, meta_size, level0_file_ind_, level0_file_pos_, level0_bytes);
        return false;
    }
    bool regular = false;
    const std::string data = data_path(static_cast<uint64_t>(file_ind));
    const uint64_t data_size = regular_file_size(data, regular);
    if (!regular)
        return lost(fmt::format("{} does not exist", data));
    if (data_size < static_cast<uint64_t>(file_pos))
        return lost(fmt::format("{} is too small to have offset {}", data, file_pos));
    // Only existence is checked for the earlier data files; their sizes are not compared.
    for (int64_t n = level0_file_ind_; n < file_ind; ++n) {
        const std::string path = data_path(static_cast<uint64_t>(n));
        regular_file_size(path, regular);
        if (!regular)
            return lost(fmt::format("{} doesn't exist", path));
    }
    const std::string zlm = index_path();
    const uint64_t index_size = regular_file_size(zlm, regular);
    if (!regular)
        return lost(fmt::format("{} does not exist", zlm));
    if (index_size < static_cast<uint64_t>(meta_size))
        return lost(fmt::format("{} is too small to have offset {}", zlm, meta_size));
    // The pile limit is the number of tiles of W x H x 9 bytes that fit in the available memory.
    // For example, 4 GB with 512 x 512 tiles allows about 1695. A larger stored max_pile_size
    // refuses the checkpoint without setting went_back_.
    const double available = options_.available_ram_gb ? options_.available_ram_gb() : available_ram_gb();
    const double tiles = available * 1e9 / (static_cast<double>(W_) * static_cast<double>(H_) * 9.0);
    if (static_cast<double>(max_pile_size) > tiles) {
        logger_->error("Checkpoint insatiable: max pile size {} is too large for available memory {}", max_pile_size,
                       static_cast<uint64_t>(tiles));
        return false;
    }
    return true;
}

// The readers are opened up to file_ind before the later data files are deleted, so no descriptor
// points at a removed file. The appender is built only on the first call, so fresh_failure shapes
// its index texts only then. Later calls only resume it.
void TileNWriter::continue_files(uint64_t file_ind, uint64_t file_pos, uint64_t meta_size, const std::string &meta_hash,
                                 const std::string &fresh_failure) {
    open_for_reading(file_ind);
    remove_data_files_after(file_ind);
    if (!files_) {
        files_ = std::make_unique<TileFileAppender>(
            logger_, stage3_file_names(fresh_failure, meta_size),
            [this](uint64_t n) { return zls_path_with_dir(prep_dir_, basename_, n, false); }, file_ind, index_path(),
            options_.files);
    }
    files_->resume(data_path(file_ind), file_ind, file_pos, meta_size, meta_hash);
    // The writer's own position mirrors the resumed appender, so append_tile can tell when a tile
    // lands in a new file.
    cur_file_ind_ = static_cast<int64_t>(file_ind);
    cur_file_pos_ = static_cast<int64_t>(file_pos);
    logger_->debug("Opening file {} for read/write, index {}", cur_file_ind_, data_fds_.size() - 1);
}

// Reads exactly level0_count_ records from the start of the index and requires each one to be
// level 0. The appender then resumes at the level-0 end, carrying the digest of that prefix, so
// later records chain from the merge's bytes alone.
void TileNWriter::start_fresh(const std::string &failure) {
    // The level-0 records that the merge wrote come first; everything after them belongs to an earlier run of this
    // stage that never reached a checkpoint of its own, and goes.
    const uint64_t level0_bytes = level0_count_ * METADATUM_RECORD_SIZE;
    const std::string zlm = index_path();
    std::vector<uint8_t> prefix;
    try {
        prefix = read_prefix(options_.files, zlm, level0_bytes);
    } catch (const std::runtime_error &error) {
        logger_->error("{}", error.what());
        // A short or unreadable index prefix is merge damage, reported with the caller's text.
        merge_damage(zlm, failure);
    }
    for (uint64_t at = 0; at < level0_bytes; at += METADATUM_RECORD_SIZE) {
        const auto record = ZelMetadatum::from_record(prefix.data() + at);
        if (record->tz != 0 || record->fz != 0) {
            merge_damage(zlm, fmt::format("Index {} does not start with its {} level 0 records: {} at byte {}", zlm,
                                          level0_count_, record->key_text(), at));
        }
    }
    continue_files(static_cast<uint64_t>(level0_file_ind_), static_cast<uint64_t>(level0_file_pos_), level0_bytes,
                   blake3_hex(prefix.data(), prefix.size()), failure);
}

// A missing checkpoint, a checkpoint from another stage, or an unusable one each lead to
// start_fresh and a null return. Otherwise the stored index prefix must match its digest before
// the appender resumes. The records in that prefix then move from `remaining` to `existing_tiles`,
// so they are not built again.
std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(const std::shared_ptr<ZelMetadatumSet> &remaining,
                                                              const std::shared_ptr<ZelMetadatumSet> &existing_tiles) {
    if (level0_file_ind_ < 0)
        throw std::logic_error("DEVELOPER ERROR: TileNWriter::loadCheckpoint before prepare");
    std::vector<uint8_t> buffer;
    const fb::Checkpoint *root = read_checkpoint(prep_dir_, collection_, buffer, logger_);
    if (root == nullptr) {
        logger_->debug("No checkpoint found");
        start_fresh(
            "Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - checkpoint not found");
        return nullptr;
    }
    const fb::CheckpointLevelN *stored = root->levelN();
    if (root->stage() != CHECKPOINT_LEVELN || stored == nullptr) {
        logger_->debug("Checkpoint is not level N");
        start_fresh(
            "Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - checkpoint not stage 3");
        return nullptr;
    }
    if (!checkpoint_usable(stored->cur_file_ind(), stored->cur_file_pos(), stored->meta_size(),
                           stored->max_pile_size())) {
        start_fresh(
            "Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - checkpoint not usable");
        return nullptr;
    }
    logger_->debug("Checkpoint appears valid");

    // meta_size passed checkpoint_usable, so it is non-negative and a whole number of records; the
    // cast cannot wrap.
    const uint64_t meta_size = static_cast<uint64_t>(stored->meta_size());
    std::vector<uint8_t> prefix;
    try {
        prefix = read_prefix(options_.files, index_path(), meta_size);
    } catch (const std::runtime_error &error) {
        logger_->error("{}", error.what());
        throw DamagedStageInput(
            CHECKPOINT_LEVELN, index_path(),
            fmt::format("Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", meta_size));
    }
    const std::string digest = blake3_hex(prefix.data(), prefix.size());
    // The checkpoint's own digest decides; only older checkpoints, which lack it, rely on the description.
    const std::string expected = stored->zlm_hash() ? stored->zlm_hash()->str() : collection_->zlmHash;
    if (digest != expected) {
        const std::string what =
            fmt::format("Checkpoint invalid: meta hash {} does not match expected {}", digest, expected);
        // Without the merge's own record of its index the level-0 records cannot be told apart from damage: the
        // job goes back as far as its checkpoint vouches for.
        if (!merged_intact_)
            throw DamagedStageInput(CHECKPOINT_LEVELN, index_path(), what);
        // The level-0 records are the merge's: the pyramid goes back to its start.
        logger_->error("{}", what);
        went_back_ = what;
        start_fresh(
            "Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - checkpoint not usable");
        return nullptr;
    }
    // The description's hash follows the verified prefix before any tile is appended.
    collection_->zlmHash = digest;
    continue_files(static_cast<uint64_t>(stored->cur_file_ind()), static_cast<uint64_t>(stored->cur_file_pos()),
                   meta_size, digest, {});

    const auto loaded = loadZLM(index_path(), false, logger_, static_cast<int64_t>(meta_size), "");
    // Records loaded here include the level-0 ones. Erasing a record that is not in `remaining`
    // does nothing.
    for (const auto &record : *loaded) {
        remaining->erase(record);
        existing_tiles->insert(record);
    }
    // The recently written tiles are read back and verified before the run continues; a damaged
    // one throws here.
    check_recent_tiles(*loaded);

    auto checkpoint = std::make_shared<LevelNCheckpoint>();
    const fb::CheckpointTileKey *top = stored->last_top_tile();
    // A checkpoint without a stored last top tile falls back to key 0, 0, 0, 0. Missing zoom
    // bounds leave the checkpoint's default bounds in place.
    checkpoint->last_top_tile = top ? std::make_shared<ZelMetadatum>(top->ti(), top->fi(), top->tz(), top->fz())
                                    : std::make_shared<ZelMetadatum>(0, 0, 0, 0);
    if (const fb::CheckpointZoomBounds *bounds = stored->zoom_bounds()) {
        checkpoint->bounds = ZoomBounds{bounds->tz_min(), bounds->tz_max(), bounds->fz_min(), bounds->fz_max()};
    }
    checkpoint->max_pile_size = stored->max_pile_size();
    return checkpoint;
}

void TileNWriter::saveCheckpoint(const std::shared_ptr<ZelMetadatum> &last_top_tile, const ZoomBounds &bounds,
                                 uint64_t max_pile_size) {
    if (!files_)
        throw std::logic_error("DEVELOPER ERROR: TileNWriter::saveCheckpoint before loadCheckpoint");
    // The checkpoint names only what is on disk, and synced: a power loss must not keep it and lose the tiles.
    files_->sync();
    logger_->debug("Saving checkpoint");
    flatbuffers::FlatBufferBuilder builder(1024);
    const fb::CheckpointTileKey key(last_top_tile->ti, last_top_tile->fi, last_top_tile->tz, last_top_tile->fz);
    const fb::CheckpointZoomBounds zoom(bounds.tz_min, bounds.tz_max, bounds.fz_min, bounds.fz_max);
    const std::string meta_hash = files_->meta_hash();
    const auto meta_hash_text = builder.CreateString(meta_hash);
    const auto digests = create_input_digests(builder, digests_);
    const auto level_n =
        fb::CreateCheckpointLevelN(builder, static_cast<int64_t>(files_->data_file_number()), files_->data_pos(),
                                   files_->meta_pos(), &key, &zoom, max_pile_size, 0, meta_hash_text, digests);
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVELN, 0, 0, level_n));

    // The description is written with the new index hash before the checkpoint file. If that write
    // fails, this throws and the previous checkpoint stays in place.
    collection_->zlmHash = meta_hash;
    if (!write_collection_details(prep_dir_, collection_, logger_, true))
        throw std::runtime_error("Failed to save zlc metadata");
    write_checkpoint(prep_dir_, collection_, builder, logger_);
}

// Returns at once when the checkpoint holds no merge digests. Only tiles in the current data file
// are checked.
void TileNWriter::check_recent_tiles(const ZelMetadatumSet &records) const {
    if (!merged_known())
        return;
    // What was written last before the checkpoint is what a power loss would have lost; older tiles were synced by
    // earlier checkpoints, and the pyramid reads back what it needs of them with their digests.
    constexpr uint64_t RECENT_BYTES = uint64_t{64} << 20;
    // The window is the last 64 MiB before the resumed position. For example, at 100 MiB, tiles
    // ending after 36 MiB are re-read; at 10 MiB the window starts at 0.
    const uint64_t from = static_cast<uint64_t>(cur_file_pos_) > RECENT_BYTES ? cur_file_pos_ - RECENT_BYTES : 0;
    std::vector<uint8_t> buffer;
    for (const auto &record : records) {
        if (static_cast<int64_t>(record->file) == cur_file_ind_ && record->startByte + record->sizeBytes > from)
            read_tile(*record, buffer);
    }
}

// Every call shares read_buffer_, so the returned tile points into it and stays valid only until
// the next call. Concurrent readers pass their own buffer to read_tile instead.
const ZLSTile *TileNWriter::getZLSDataFromFile(const std::shared_ptr<ZelMetadatum> &record) {
    return read_tile(*record, read_buffer_);
}

const ZLSTile *TileNWriter::read_tile(const ZelMetadatum &record, std::vector<uint8_t> &buffer) const {
    // Only the descriptor lookup holds the mutex. The read itself runs unlocked, relying on
    // positioned reads that do not move a shared file offset.
    int fd = -1;
    {
        // Workers read while the job thread appends, which may open the next data file.
        const std::lock_guard lock(fds_mutex_);
        if (record.file >= data_fds_.size()) {
            throw tile_damage(record,
                              fmt::format("Stage3Writer::getZLSDataFromFile requesting from file ({}) beyond what's "
                                          "available ({})",
                                          record.file, data_fds_.size()));
        }
        fd = data_fds_[record.file];
    }
    // No data file reaches past the limit: a position beyond it is one that no file can be positioned at.
    const uint64_t limit = options_.files.max_data_file_bytes;
    // These limit checks reject sizes and offsets that no data file can reach before any file size
    // is consulted.
    if (record.startByte > limit) {
        logger_->error("Record {} starts beyond the data-file limit {}", record.to_string(), limit);
        throw tile_damage(
            record, "Stage3Writer::getZLSDataFromFile encountered bad state when trying to seek to chunk: status");
    }
    if (record.sizeBytes > limit) {
        throw tile_damage(record,
                          fmt::format("Stage3Writer::getZLSDataFromFile record {} lies beyond the data-file limit {}",
                                      record.to_string(), limit));
    }
    // A tile appended a moment ago may not yet be on disk, so the read waits until its end byte is
    // written.
    if (files_) {
        // A tile appended a moment ago may still wait to be written.
        files_->wait_written(record.file, record.startByte + record.sizeBytes);
    }
    const auto short_read = [&](uint64_t got) {
        logger_->error("Failed to read {} bytes from file {} at {}. Only read {} bytes. Was attempting to read {}.",
                       record.sizeBytes, record.file, record.startByte, got, record.to_string());
        throw tile_damage(record, "Stage3Writer::getZLSDataFromFile encountered bad state when trying to read chunk: "
                                  "wrong number of bytes read");
    };
    // A damaged index record may name any size up to the limit, and every worker keeps its buffer: the record is held
    // to what its file holds before a buffer is made for it.
    const int64_t held = open_file_size(fd);
    // The record is checked against the file's real length before the buffer is resized, so a
    // damaged size cannot grow a worker's buffer beyond what the file holds. A failed size query
    // (-1) is reported as a read of 0 bytes.
    if (held < 0 || record.startByte + record.sizeBytes > static_cast<uint64_t>(held))
        short_read(held > static_cast<int64_t>(record.startByte) ? static_cast<uint64_t>(held) - record.startByte : 0);
    buffer.resize(record.sizeBytes);
    logger_->trace("Attempting to read {}", record.to_string());
    const size_t got = read_at(fd, buffer.data(), buffer.size(), record.startByte);
    if (got != record.sizeBytes)
        short_read(got);
    uint8_t digest[DIGEST_SIZE];
    blake3_digest(buffer.data(), buffer.size(), digest);
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    // The digest vouches for the bytes; the verifier also for their shape, so a record of another kind fails here
    // instead of in the decoder.
    if (digest_differs(digest, record.digest.data()) || !VerifyZLSTileBuffer(verifier)) {
        logger_->debug("getZLSDataFromFile failed to verify {}", record.to_string());
        throw tile_damage(record, "Stage3Writer::getZLSDataFromFile failed to verify chunk.");
    }
    // The returned pointer refers into `buffer` and is invalidated when that buffer is next
    // resized or freed.
    return GetZLSTile(buffer.data());
}

// Damage is blamed on the stage that wrote the tile: tz = 0 and fz = 0 records go back to the
// merge, and all others go back to this stage's checkpoint.
DamagedStageInput TileNWriter::tile_damage(const ZelMetadatum &record, const std::string &what) const {
    // Level-0 tiles are the merge's; parents were written by this stage before its checkpoint.
    return DamagedStageInput(record.tz == 0 && record.fz == 0 ? CHECKPOINT_STAGE2 : CHECKPOINT_LEVELN,
                             data_path(record.file), what);
}

// `out` is reused between calls. Its builder is cleared first, and the digest covers the finished
// flatbuffer bytes that append_tile writes, so a tile's digest matches what read_tile later
// computes.
void TileNWriter::encode_tile(const cv::Mat &image, const cv::Mat &max_image, const cv::Mat &mask, int64_t ti,
                              int64_t fi, int64_t tz, int64_t fz, float scale, float offset, EncodedTileN &out) {
    out.ti = ti;
    out.fi = fi;
    out.tz = tz;
    out.fz = fz;
    encode_tile_png(image, out.image_png);
    encode_tile_png(max_image, out.max_image_png);
    const std::vector<uint8_t> &mask_png = out.mask_encoder.encode(mask);
    flatbuffers::FlatBufferBuilder &builder = out.record;
    builder.Clear();
    const auto image_vector = builder.CreateVector(out.image_png);
    const auto max_vector = builder.CreateVector(out.max_image_png);
    const auto mask_vector = builder.CreateVector(mask_png);
    builder.Finish(build_zls_tile(builder, 0, ti, fi, static_cast<int32_t>(tz), static_cast<int32_t>(fz), scale, offset,
                                  image_vector, max_vector, mask_vector));
    blake3_digest(builder.GetBufferPointer(), builder.GetSize(), out.digest.data());
}

// Encodes into the single member encoded_, so each call overwrites the previous encoding before
// appending it.
std::shared_ptr<ZelMetadatum> TileNWriter::saveTileToDisk(const cv::Mat &image, const cv::Mat &max_image,
                                                          const cv::Mat &mask, int64_t ti, int64_t fi, int64_t tz,
                                                          int64_t fz, float scale, float offset) {
    if (!files_)
        throw std::logic_error("DEVELOPER ERROR: TileNWriter::saveTileToDisk before loadCheckpoint");
    encode_tile(image, max_image, mask, ti, fi, tz, fz, scale, offset, encoded_);
    return append_tile(encoded_);
}

std::shared_ptr<ZelMetadatum> TileNWriter::append_tile(const EncodedTileN &tile) {
    if (!files_)
        throw std::logic_error("DEVELOPER ERROR: TileNWriter::saveTileToDisk before loadCheckpoint");
    const int64_t ti = tile.ti;
    const int64_t fi = tile.fi;
    const int64_t tz = tile.tz;
    const int64_t fz = tile.fz;
    logger_->trace("saveTileToDisk writing tile {} {} {} {} to file {} at {}", ti, fi, tz, fz, cur_file_ind_,
                   cur_file_pos_);
    // The appender decides the file and offset. It may roll over to a new data file, and it builds
    // the index record from that placement and the precomputed digest.
    const TilePlacement placement = files_->append(
        tile.record.GetBufferPointer(), tile.record.GetSize(),
        [&](const TilePlacement &p) {
            return metadatum_copy(ZelMetadatum(ti, fi, tz, fz, p.start_byte, p.size, p.file_number, p.digest.data()));
        },
        &tile.digest);
    if (static_cast<int64_t>(placement.file_number) != cur_file_ind_) {
        logger_->debug("File {} is full ({} vs {})", cur_file_ind_,
                       cur_file_pos_ + static_cast<int64_t>(placement.size), options_.files.max_data_file_bytes + 1);
    }
    // A rollover makes the new file readable through data_fds_ before the record is returned, so
    // read_tile can find the tile at once. The position is then taken back from the appender.
    open_for_reading(placement.file_number);
    cur_file_ind_ = static_cast<int64_t>(files_->data_file_number());
    cur_file_pos_ = files_->data_pos();
    return std::make_shared<ZelMetadatum>(ti, fi, tz, fz, placement.start_byte, placement.size, placement.file_number,
                                          placement.digest.data());
}

} // namespace zelvane
