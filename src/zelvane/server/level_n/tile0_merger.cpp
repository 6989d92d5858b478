// The merge of stage one's per-pass tiles: checkpoint, walk in key order, folding, copying and the IQ copy.
#include "zelvane/server/level_n/tile0_merger.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/png_header.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_png_decoder.h"
#include "zelvane/server/level_0/tile_records.h"
#include "zelvane/zls_tile_generated.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Turns the collection's tile side into a 64-bit value, rejecting zero and negative sides so the
// decode checks and the slots are sized by a positive count of pixels.
int64_t tile_side(int32_t value, const char *what) {
    if (value <= 0)
        throw std::runtime_error(fmt::format("Stage 2: the collection's tile {} {} is not usable", what, value));
    return value;
}

// Ends the use of an output appender (closing its files) on every way out of a walk.
struct OutputScope {
    // Holds a reference to the merger's member rather than the appender itself, so resetting it
    // empties the member that the walk and the appending methods use.
    std::unique_ptr<TileFileAppender> &out;
    // Runs when a walk returns or throws, including on MergeStopped and damaged input, so the
    // output files are closed before the next walk opens its own.
    ~OutputScope() { out.reset(); }
};

} // namespace

// The tile sides are checked in the initialiser list, so a collection with an unusable tile size
// throws before the input folder is looked at. The fragmented digests start from the description
// and may be replaced by load_checkpoint.
Tile0Merger::Tile0Merger(const std::string &input_dir, const std::string &output_dir,
                         std::shared_ptr<ZLCMetadata> collection, TileFileOptions options, size_t workers)
    : input_dir_(input_dir), output_dir_(output_dir), collection_(std::move(collection)),
      basename_(collection_->basename), enable_iq_(collection_->enableIQ), fragmented_zlm_hash_(collection_->zlmHash),
      fragmented_iqm_hash_(collection_->iqmHash), logger_(get_logger("Stage2")), options_(std::move(options)),
      H_(tile_side(collection_->tileSize.height, "height")), W_(tile_side(collection_->tileSize.width, "width")),
      grid_sec_(collection_->gridSec), grid_hz_(collection_->gridHz), pool_(make_engine_pool(workers)) {
    logger_->debug("Constructor start");
    // The throwing form: a missing path is an answer, any other failure to look propagates.
    const fs::file_status status = fs::status(input_dir_);
    if (!fs::exists(status)) {
        logger_->error("Input path {} does not exist", input_dir_);
        throw std::runtime_error(fmt::format("Input path {} does not exist", input_dir_));
    }
    if (!fs::is_directory(status)) {
        logger_->error("Input path {} is not a directory", input_dir_);
        throw std::runtime_error(fmt::format("Input path {} is not a directory", input_dir_));
    }
    logger_->debug("Plane specs: {} x {} pixels = {}s x {}Hz", H_, W_, grid_sec_, grid_hz_);
    // Both merged digests start as the digest of no bytes, so a checkpoint saved before any walk
    // has finished records that rather than the description's earlier values.
    zlm_digest_ = blake3_hex("", 0);
    iqm_digest_ = zlm_digest_;
}

// Releases any descriptors still open, for example after a walk threw part way through.
Tile0Merger::~Tile0Merger() {
    close_inputs();
}

// Calls run in a fixed order: the checkpoint is read first, a not-done checkpoint is written
// before any output is touched, the tiles are merged before the IQ data, and the done checkpoint
// comes last.
void Tile0Merger::process(StageProgress &progress) {
    if (load_checkpoint()) {
        logger_->info("Checkpoint indicates that merge is complete");
        return;
    }
    // Written before merging so that an interrupted run leaves a stage 2 checkpoint naming the
    // fragmented digests it started from, which load_checkpoint then verifies.
    saveCheckpoint(false);
    logger_->debug("process start");
    merge_tiles(progress);
    if (enable_iq_ && !stop_)
        merge_iq(progress);
    // A stopped run returns without the done checkpoint, so the next run merges again from the
    // first byte.
    if (stop_)
        return;
    saveCheckpoint(true);
    // saveCheckpoint copied zlm_digest_ into the description, so this compares the merged index on
    // disk with the digest the appender computed while writing it.
    const std::string on_disk = blake3_file_hex(get_zlm_path(output_dir_, basename_, false));
    if (on_disk != collection_->zlmHash) {
        logger_->error("zlm hash mismatch: {} != {}", on_disk, collection_->zlmHash);
        throw std::runtime_error("zlm hash mismatch");
    }
}

// Returns true only when a verified stage 2 checkpoint says the merge is done; false means merge
// afresh, and damaged stage-one input throws DamagedStageInput.
bool Tile0Merger::load_checkpoint() {
    const std::string path = chk_path(output_dir_, basename_);
    if (!fs::exists(path))
        return false;
    // A folder in the file's place opens for reading too, but is no checkpoint.
    std::error_code kind_error;
    // A path that is not a regular file, or that cannot be opened, is logged and treated as having
    // no checkpoint, so the merge starts afresh.
    if (std::FILE *probe = fs::is_regular_file(path, kind_error) ? std::fopen(path.c_str(), "rb") : nullptr) {
        std::fclose(probe);
    } else {
        logger_->error("Failed to open checkpoint file {} for reading", path);
        return false;
    }
    std::vector<uint8_t> buffer;
    const fb::Checkpoint *root = nullptr;
    // File system errors and other runtime errors propagate unchanged; only the decryption failure
    // is replaced by a text naming this stage.
    try {
        root = read_checkpoint(output_dir_, collection_, buffer, logger_);
    } catch (const fs::filesystem_error &) {
        throw;
    } catch (const std::runtime_error &error) {
        // A damaged checkpoint keeps its own text, which names the file.
        if (std::string_view(error.what()) != "Failed to decrypt checkpoint file")
            throw;
        throw std::runtime_error("Failed to decrypt stage 2 checkpoint");
    }
    // Stage one's last checkpoint holds the digests of the fragmented files it finished. They are taken from there
    // rather than from the description, which this stage's first save may have replaced before a crash kept it from
    // writing its own checkpoint.
    if (root != nullptr && root->stage() == CHECKPOINT_LEVEL0 && root->level0() != nullptr &&
        root->level0()->pass_complete() && root->level0()->zlm_hash() != nullptr) {
        fragmented_zlm_hash_ = root->level0()->zlm_hash()->str();
        if (root->level0()->iqm_hash() != nullptr)
            fragmented_iqm_hash_ = root->level0()->iqm_hash()->str();
    }
    // A checkpoint that cannot be read or does not verify says nothing about this stage: the merge starts afresh.
    if (root == nullptr || root->stage() != CHECKPOINT_STAGE2)
        return false;
    // A checkpoint that does not say what the merge started from leaves only stage one to make its input again.
    const fb::CheckpointStage2 *stage2 = root->stage2();
    // A stage 2 checkpoint without its table cannot say which fragmented files were merged, so the
    // error is reported against stage one instead of returning false.
    if (stage2 == nullptr) {
        logger_->error("Stage 2 checkpoint has no stage 2 table");
        throw DamagedStageInput(CHECKPOINT_LEVEL0, path, "Stage 2 checkpoint has no stage 2 table");
    }
    fragmented_zlm_hash_ = stage2->zlm_hash() ? stage2->zlm_hash()->str() : std::string();
    fragmented_iqm_hash_ = stage2->iqm_hash() ? stage2->iqm_hash()->str() : std::string();

    // An empty digest would match a fragmented index that can no longer be read.
    const std::string zlm_path = get_zlm_path(input_dir_, basename_, true);
    if (fragmented_zlm_hash_.empty()) {
        logger_->error("Fragmented zlm hash is empty");
        throw DamagedStageInput(CHECKPOINT_LEVEL0, zlm_path, "Fragmented zlm hash is empty");
    }
    // Digests the fragmented index as it now lies on disk; any difference from the recorded digest
    // means stage one's output has changed since the merge started.
    const std::string zlm_hash = blake3_file_hex(zlm_path);
    if (zlm_hash != fragmented_zlm_hash_) {
        logger_->error("Fragmented zlm hash mismatch: {} != {}", fragmented_zlm_hash_, zlm_hash);
        throw DamagedStageInput(CHECKPOINT_LEVEL0, zlm_path, "Fragmented zlm hash mismatch");
    }
    // The IQ index is checked only when the collection has IQ data, so an empty IQ digest is
    // accepted when IQ is off.
    if (enable_iq_) {
        const std::string iqm_path = get_iqm_path(input_dir_, basename_, true);
        if (fragmented_iqm_hash_.empty()) {
            logger_->error("Fragmented iqm hash is empty");
            throw DamagedStageInput(CHECKPOINT_LEVEL0, iqm_path, "Fragmented iqm hash is empty");
        }
        const std::string iqm_hash = blake3_file_hex(iqm_path);
        if (iqm_hash != fragmented_iqm_hash_) {
            logger_->error("Fragmented iqm hash mismatch: {} != {}", fragmented_iqm_hash_, iqm_hash);
            throw DamagedStageInput(CHECKPOINT_LEVEL0, iqm_path, "Fragmented iqm hash mismatch");
        }
    }
    // A checkpoint that verified but is not done makes process merge again from the start.
    return stage2->done();
}

// Every save rewrites the collection description with the current merged digests before the
// checkpoint itself, so the description is replaced even on the first, not-done save.
void Tile0Merger::saveCheckpoint(bool done) {
    logger_->debug("saveCheckpoint start");
    StageInputDigests digests;
    digests.fragmented_zlm = fragmented_zlm_hash_;
    digests.fragmented_iqm = fragmented_iqm_hash_;
    // The merged index size and digest go into the checkpoint only when done, since before that
    // they describe a file still being written.
    if (done) {
        // What the pyramid checks the merged index against, also once it has appended to it.
        digests.merged_zlm_size = zlm_size_;
        digests.merged_zlm = zlm_digest_;
    }
    collection_->zlmHash = zlm_digest_;
    if (enable_iq_)
        collection_->iqmHash = iqm_digest_;
    if (!write_collection_details(output_dir_, collection_, logger_, true))
        throw std::runtime_error("Failed to save zlc metadata during save checkpoint");
    save_stage2_checkpoint(output_dir_, collection_, done, digests, logger_);
}

// Closes every open descriptor; clearing the map lets open_inputs open the same numbers again for
// the next walk.
void Tile0Merger::close_inputs() {
    for (const auto &[number, fd] : inputs_)
        ::close(fd);
    inputs_.clear();
}

// Uses the kind of the last open_inputs call, so every open number is read as the same kind of
// data file.
std::string Tile0Merger::input_path(uint64_t n) const {
    return inputs_iq_ ? get_iqs_path(input_dir_, basename_, n, true) : get_zls_path(input_dir_, basename_, n, true);
}

// Numbers already open are skipped, so a repeated number costs no second descriptor; callers close
// the previous set first so .zls and .iqs descriptors never share the map.
void Tile0Merger::open_inputs(const std::vector<uint64_t> &numbers, bool iq) {
    inputs_iq_ = iq;
    for (uint64_t n : numbers) {
        if (inputs_.count(n) != 0)
            continue;
        const std::string path = input_path(n);
        if (iq)
            logger_->debug("Opening iq file {}", path);
        else
            logger_->debug("Opening zls file {}", path);
        int fd;
        // Retries only when a signal interrupted the call; any other failure falls through to the
        // error below.
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            const std::string reason = std::strerror(errno);
            logger_->error("Unable to open fragmented data file {}: {}", path, reason);
            // A fragmented data file that cannot be opened is reported as damaged stage-one input,
            // naming the path and the system's reason.
            throw DamagedStageInput(CHECKPOINT_LEVEL0, path,
                                    fmt::format("Unable to open fragmented data file {}: {}", path, reason));
        }
        inputs_[n] = fd;
    }
}

std::unique_ptr<TileFileAppender> Tile0Merger::open_outputs(bool iq) {
    // The merged output always starts at data file 0; later numbers come from the appender's
    // rollover through the path function below.
    const uint64_t n = 0;
    const std::string index =
        iq ? iqm_path_with_dir(output_dir_, basename_, false) : zlm_path_with_dir(output_dir_, basename_, false);
    if (iq)
        logger_->debug("Opening output iq file {}", n);
    else
        logger_->debug("Opening output zls file {}", n);
    // Copies of the folder and basename are captured by the path function, which may be called for
    // rollovers while the appender lives.
    const std::string dir = output_dir_;
    const std::string basename = basename_;
    TileFileNames names{"Tile0Merger", iq ? "iqm" : "zlm"};
    names.data_open_failed = [iq](uint64_t number, const std::string &) {
        return iq ? fmt::format("Unable to open .iqs file {}", number)
                  : fmt::format("Unable to open .zls file {}", number);
    };
    // The index text names the data file's number as well: the one of the output pass.
    names.index_open_failed = [iq, n](const std::string &) {
        return iq ? fmt::format("Unable to open .iqm file {}", n) : fmt::format("Unable to open .zlm file {}", n);
    };
    names.rollover_failed = [iq](uint64_t number, const std::string &) {
        return iq ? fmt::format("Failed to open iqs file {} after previous grew to the max size", number)
                  : fmt::format("Failed to open zls file {} after previous grew to the max size", number);
    };
    // The appender tracks the write position and checks it against the file after every tile.
    names.data_end_wrong = [iq](uint64_t number, uint64_t, int64_t) {
        return iq ? fmt::format("Failed to get current position in iqs file {}", number)
                  : fmt::format("Failed to get current position in zls file {}", number);
    };
    auto out = std::make_unique<TileFileAppender>(
        logger_, std::move(names),
        [dir, basename, iq](uint64_t m) {
            return iq ? iqs_path_with_dir(dir, basename, m, false) : zls_path_with_dir(dir, basename, m, false);
        },
        n, index, options_);
    // Every merge writes its outputs from their first byte: whatever an interrupted run left is not trusted.
    out->start_empty();
    return out;
}

// Returns true when the bytes read match the digest. A missing descriptor is a logic error, while
// an oversized record or a short read is damaged stage-one input.
bool Tile0Merger::read_input(uint64_t file, uint64_t start, uint64_t size, const TileDigest &digest,
                             std::vector<uint8_t> &buffer) const {
    const auto input = inputs_.find(file);
    if (input == inputs_.end())
        throw std::logic_error(fmt::format("DEVELOPER ERROR: fragmented data file {} is not open", file));
    // Checked before resizing, so a damaged size field cannot make the buffer claim more memory
    // than one data file could hold.
    if (size > options_.max_data_file_bytes) {
        throw DamagedStageInput(
            CHECKPOINT_LEVEL0, input_path(file),
            fmt::format("Fragmented record of {} bytes in data file {} is larger than a data file", size, file));
    }
    buffer.resize(size);
    const size_t got = read_at(input->second, buffer.data(), buffer.size(), start);
    if (got != size) {
        throw DamagedStageInput(CHECKPOINT_LEVEL0, input_path(file),
                                fmt::format("Failed to read {} bytes at {} of fragmented data file {}: only {} there",
                                            size, start, file, got));
    }
    uint8_t computed[DIGEST_SIZE];
    blake3_digest(buffer.data(), buffer.size(), computed);
    // digest_differs returns 0 for equal digests, so a match gives true.
    return digest_differs(computed, digest.data()) == 0;
}

// The returned tile points into the slot's read buffer and is valid only until that slot reads
// again.
const ZLSTile &Tile0Merger::getZLSData(const ZelMetadatum &record, Slot &slot) const {
    if (!read_input(record.file, record.startByte, record.sizeBytes, record.digest, slot.read_buffer)) {
        logger_->debug(".zls - getZLSData hashes differed for {}", record.key_text());
        logger_->error(".zls - hashes differed");
        throw DamagedStageInput(CHECKPOINT_LEVEL0, input_path(record.file),
                                ".zls data changed between stage 1 and stage 2 processing. You must re-process with "
                                "Force Clean enabled to delete the current state.");
    }
    // Verified before access so that bytes which match their digest but are not a tile record
    // throw instead of being read out of bounds.
    flatbuffers::Verifier verifier(slot.read_buffer.data(), slot.read_buffer.size());
    if (!VerifyZLSTileBuffer(verifier))
        throw std::runtime_error(fmt::format("Fragmented tile {} is not a tile record", record.key_text()));
    return *GetZLSTile(slot.read_buffer.data());
}

void Tile0Merger::decode_images(const ZelMetadatum &record, const ZLSTile &tile, Slot &slot) const {
    // The scale must be finite and positive and the offset finite before any pixel is decoded,
    // since the accumulator uses both to recover values.
    if (!(std::isfinite(tile.scale()) && tile.scale() > 0.0f && std::isfinite(tile.offset()))) {
        throw std::runtime_error(fmt::format("Fragmented tile {} has an unusable scale {} and offset {}",
                                             record.key_text(), tile.scale(), tile.offset()));
    }
    const auto decode = [&](const flatbuffers::Vector<uint8_t> *png, const char *what, cv::Mat &out) {
        if (png == nullptr || png->size() == 0)
            throw std::runtime_error(fmt::format("Fragmented tile {} has no {}", record.key_text(), what));
        // Checked before decoding: a damaged record could otherwise claim a picture of gigabytes.
        const auto header = read_png_header(png->data(), png->size());
        if (!header || !header->fits(W_, H_))
            throw std::runtime_error(fmt::format("Fragmented tile {} holds a {} that is not a PNG of {} x {}",
                                                 record.key_text(), what, W_, H_));
        if (!decode_tile_png(png->data(), png->size(), static_cast<int>(header->height),
                             static_cast<int>(header->width), out))
            throw std::runtime_error(
                fmt::format("Fragmented tile {} holds a {} that does not decode", record.key_text(), what));
    };
    decode(tile.image(), "image", slot.decoded_image);
    decode(tile.mask(), "mask", slot.decoded_mask);
}

// The first record of a key starts the accumulator and each later record folds into it, so the
// call order must follow pass order within the key.
void Tile0Merger::fold(const ZelMetadatum &record, bool first, Slot &slot) const {
    const ZLSTile &tile = getZLSData(record, slot);
    decode_images(record, tile, slot);
    if (first)
        slot.accumulator.start(slot.decoded_image, slot.decoded_mask, tile.scale(), tile.offset());
    else
        slot.accumulator.fold(slot.decoded_image, slot.decoded_mask, tile.scale(), tile.offset());
}

void Tile0Merger::encode_merged(const ZelMetadatum &record, Slot &slot) const {
    float scale = 1.0f;
    float offset = 0.0f;
    // quantise sets the merged tile's scale and offset; the defaults are kept only if it leaves
    // them untouched.
    slot.accumulator.quantise(slot.image_8bit, scale, offset);
    encode_tile_png(slot.image_8bit, slot.image_png);
    encode_tile_png(slot.accumulator.merged_mask(), slot.mask_png);
    flatbuffers::FlatBufferBuilder &builder = slot.merged;
    // Clearing lets one builder per slot be reused for every key that slot merges.
    builder.Clear();
    const auto image = builder.CreateVector(slot.image_png);
    const auto max_image = builder.CreateVector(slot.image_png);
    const auto mask = builder.CreateVector(slot.mask_png);
    builder.Finish(build_zls_tile(builder, 0, record.ti, record.fi, static_cast<int32_t>(record.tz),
                                  static_cast<int32_t>(record.fz), scale, offset, image, max_image, mask));
}

// Runs on a worker. It leaves either the copied bytes in read_buffer (one record) or a merged
// record in the builder (several), and folded tells the appender which to take.
void Tile0Merger::prepare_key(const std::vector<std::shared_ptr<ZelMetadatum>> &records, size_t first, size_t count,
                              Slot &slot) const {
    const ZelMetadatum &record = *records[first];
    slot.folded = count > 1;
    if (!slot.folded) {
        // A key that one pass made is copied byte for byte.
        if (!read_input(record.file, record.startByte, record.sizeBytes, record.digest, slot.read_buffer)) {
            logger_->debug(".zls outputZelFromInput - hashes differed for {}", record.key_text());
            logger_->error(".zls hashes differed");
            throw DamagedStageInput(CHECKPOINT_LEVEL0, input_path(record.file),
                                    ".zls changed between stage 1 and stage 2 processing. You must re-process with "
                                    "Force Clean enabled to delete the current state.");
        }
        return;
    }
    logger_->debug("merge tiles ti({}) fi({}) together", record.ti, record.fi);
    for (size_t i = 0; i < count; ++i) {
        const ZelMetadatum &pass_record = *records[first + i];
        // A record that does not read or decode is stage one's to make again.
        as_stage_input(CHECKPOINT_LEVEL0, input_path(pass_record.file), [&] { fold(pass_record, i == 0, slot); });
    }
    encode_merged(record, slot);
}

void Tile0Merger::ensure_slots() {
    // Slots only grow, one per worker the pool can run, and are kept across the tile and IQ walks
    // so their buffers are reused.
    while (slots_.size() < pool_->width())
        slots_.push_back(std::make_unique<Slot>(H_, W_));
}

// The callback turns the appender's placement (file number, start, size, digest) into the merged
// index record for the same key.
void Tile0Merger::appendZLSData(const ZelMetadatum &record, const uint8_t *data, size_t size) {
    const uint64_t before = out_->data_file_number();
    out_->append(data, size, [&record](const TilePlacement &p) {
        return metadatum_copy(ZelMetadatum(record.ti, record.fi, record.tz, record.fz, p.start_byte, p.size,
                                           p.file_number, p.digest.data()));
    });
    // A changed data file number means the previous file reached its size limit and the append
    // rolled over to the next.
    if (out_->data_file_number() != before)
        logger_->info("zls file {} grew to the max size", before);
}

void Tile0Merger::appendIQSData(const IQMetadatum &record, const uint8_t *data, size_t size) {
    const uint64_t before = out_->data_file_number();
    out_->append(data, size, [&record](const TilePlacement &p) {
        return metadatum_copy(IQMetadatum(record.ti, record.fi, record.fes, record.ci, p.start_byte, p.size,
                                          p.file_number, p.digest.data()));
    });
    if (out_->data_file_number() != before)
        logger_->info("iqs file {} grew to the max size", before);
}

namespace {

// Thrown by the appending when a stop was asked for: nothing further is appended.
struct MergeStopped {};

} // namespace

void Tile0Merger::merge_tiles(StageProgress &progress) {
    const std::string index = get_zlm_path(input_dir_, basename_, true);
    const auto loaded =
        as_stage_input(CHECKPOINT_LEVEL0, index, [&] { return loadFragmentedZLM(index, fragmented_zlm_hash_); });
    // An empty fragmented index is treated as damaged stage-one output rather than an empty merge.
    if (loaded->empty())
        throw DamagedStageInput(CHECKPOINT_LEVEL0, index, "Unable to read anything from file zlm");
    close_inputs();
    logger_->debug("Read metadata of {} tiles", loaded->size());
    std::set<uint64_t> numbers;
    for (const auto &record : *loaded)
        numbers.insert(record->file);
    open_inputs(std::vector<uint64_t>(numbers.begin(), numbers.end()), false);

    out_ = open_outputs(false);
    const OutputScope scope{out_};
    // The tile walk fills the first half of the progress range when IQ data follows, and the whole
    // range otherwise.
    const double share = enable_iq_ ? 50.0 : 100.0;
    const double total = static_cast<double>(loaded->size());
    const auto same_key = [](const ZelMetadatum &a, const ZelMetadatum &b) {
        return a.ti == b.ti && a.fi == b.fi && a.tz == b.tz && a.fz == b.fz;
    };
    // The records in key order (a key's tiles in pass order), and where each key's run of them starts.
    const std::vector<std::shared_ptr<ZelMetadatum>> records(loaded->begin(), loaded->end());
    std::vector<size_t> starts;
    for (size_t i = 0; i < records.size(); ++i)
        if (i == 0 || !same_key(*records[i - 1], *records[i]))
            starts.push_back(i);
    // The closing entry makes starts[key + 1] valid for the last key, so starts.size() - 1 is the
    // key count. For keys A, A, B the starts are 0, 2, 3: two keys.
    starts.push_back(records.size());

    // Keys are read and folded on the workers and appended here in key order.
    ensure_slots();
    uint64_t taken = 0;
    try {
        pool_->run(
            starts.size() - 1, slots_.size(),
            [&](size_t key, size_t slot) {
                prepare_key(records, starts[key], starts[key + 1] - starts[key], *slots_[slot]);
            },
            [&](size_t key, size_t slot) {
                // Checked before each append, so a stop never leaves a key half written; the
                // exception ends the run and is caught below.
                if (stop_)
                    throw MergeStopped{};
                const Slot &s = *slots_[slot];
                const ZelMetadatum &record = *records[starts[key]];
                if (s.folded)
                    appendZLSData(record, s.merged.GetBufferPointer(), s.merged.GetSize());
                else
                    appendZLSData(record, s.read_buffer.data(), s.read_buffer.size());
                // Progress counts records, not keys. With 200 records and IQ on, a key of three
                // records moves progress by 3 x 50 / 200 = 0.75.
                taken += starts[key + 1] - starts[key];
                progress.value = share * static_cast<double>(taken) / total;
            });
    } catch (const MergeStopped &) {
        logger_->info("Stop requested");
    }
    // Stage three and the publishing trust these files once the merge's end is recorded.
    if (!stop_)
        out_->sync();
    // Read while the appender is still open; the index digest and byte size feed saveCheckpoint
    // and the done checkpoint.
    zlm_digest_ = out_->meta_hash();
    zlm_size_ = out_->meta_pos();
}

void Tile0Merger::merge_iq(StageProgress &progress) {
    const std::string index = get_iqm_path(input_dir_, basename_, true);
    const auto loaded =
        as_stage_input(CHECKPOINT_LEVEL0, index, [&] { return loadFragmentedIQM(index, fragmented_iqm_hash_); });
    if (loaded->empty())
        throw DamagedStageInput(CHECKPOINT_LEVEL0, index, "Unable to read anything from file iqm");
    logger_->debug("Read metadata of {} tiles", loaded->size());
    close_inputs();
    std::set<uint64_t> numbers;
    for (const auto &record : *loaded)
        numbers.insert(record->file);
    open_inputs(std::vector<uint64_t>(numbers.begin(), numbers.end()), true);

    out_ = open_outputs(true);
    const OutputScope scope{out_};
    const double total = static_cast<double>(loaded->size());
    // Passes overlap, so one IQ key may come from several; the first pass's tile is the one kept. `until` holds how
    // many records the walk has visited once a kept one is appended.
    std::vector<std::shared_ptr<IQMetadatum>> kept;
    std::vector<size_t> until;
    const IQMetadatum *previous = nullptr;
    size_t visited = 0;
    // Records of one IQ key arrive next to each other, so comparing with the previous record is
    // enough to keep only the first of each run.
    for (const auto &record : *loaded) {
        if (previous == nullptr || record->ti != previous->ti || record->fi != previous->fi ||
            record->fes != previous->fes || record->ci != previous->ci) {
            kept.push_back(record);
            until.push_back(visited);
        }
        previous = record.get();
        ++visited;
    }

    ensure_slots();
    try {
        pool_->run(
            kept.size(), slots_.size(),
            [&](size_t item, size_t slot) {
                const IQMetadatum &record = *kept[item];
                if (!read_input(record.file, record.startByte, record.sizeBytes, record.digest,
                                slots_[slot]->read_buffer)) {
                    logger_->debug(".iqs - hashes differed for {}", record.key_text());
                    logger_->error(".iqs hashes differed");
                    throw DamagedStageInput(CHECKPOINT_LEVEL0, input_path(record.file),
                                            ".iqs changed between stage 1 and stage 2 processing. You must "
                                            "re-process with Force Clean enabled to delete the current state.");
                }
            },
            [&](size_t item, size_t slot) {
                if (stop_)
                    throw MergeStopped{};
                const std::vector<uint8_t> &bytes = slots_[slot]->read_buffer;
                appendIQSData(*kept[item], bytes.data(), bytes.size());
                // For the last kept key all records count as done. For keys A, A, B: kept is A, B
                // and until is 0, 2, so progress reaches 50 + 50 x 2 / 3, about 83.3, after A and
                // 100 after B.
                const size_t done = item + 1 < kept.size() ? until[item + 1] : loaded->size();
                progress.value = 50.0 + 50.0 * static_cast<double>(done) / total;
            });
    } catch (const MergeStopped &) {
        logger_->info("Stop requested");
    }
    if (!stop_)
        out_->sync();
    iqm_digest_ = out_->meta_hash();
    // The IQ walk closes its inputs itself; the tile walk leaves its own open for merge_iq or the
    // destructor to close.
    close_inputs();
}

} // namespace zelvane
