// Saving and restoring stage one's position: reader, converter rows and both level-0 tile writers.
#include "zelvane/server/level_0/level0_checkpoint.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/checkpointed_tile_writer.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/guppi_reader.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zelvane {
namespace {

// The load rebuilds a blob as rows_per_batch rows of this type; a matrix of any other shape would come back wrong.
void check_pending_rows(const cv::Mat &rows, int type, uint64_t rows_per_batch, const char *what) {
    // An empty matrix stands for no pending rows: nothing is stored for it and the load gives back
    // an empty matrix, so no shape is asked of it.
    if (rows.empty()) {
        return;
    }
    // The load sets the column count to bytes / rows_per_batch / element size, so the row count
    // and type must match exactly. A 2048-row float32 power matrix saved with 4096 rows per batch
    // would come back as 4096 rows of half the width.
    if (rows.type() != type || rows.dims != 2 || static_cast<uint64_t>(rows.rows) != rows_per_batch) {
        throw std::runtime_error(fmt::format("Pending {} rows of {} rows and type {} do not fit {} rows per batch",
                                             what, rows.rows, rows.type(), rows_per_batch));
    }
}

// A blob of the rows' pixels (row after row, also of a view into a larger matrix) whose vector is left unwritten in
// the builder: the pixels are read from the rows as the checkpoint is written. A batch of long spectra is hundreds of
// MB, and a copy of it would be held, and paged in, beside the rows for every save. The fill's offset is first the
// data's distance from the end of the buffer, which stays the same as the builder grows downwards.
flatbuffers::Offset<fb::CheckpointBlob> create_blob(flatbuffers::FlatBufferBuilder &builder, const cv::Mat &rows,
                                                    std::vector<CheckpointFill> &fills) {
    // Only the pixels of each row are counted, not the step of a larger parent matrix. For
    // example, 1024 complex float32 columns give 1024 x 8 = 8192 bytes per row, however wide the
    // parent is.
    const size_t row_bytes = rows.cols * rows.elemSize();
    uint8_t *bytes = nullptr;
    // This reserves the vector with its length but leaves its bytes unset. `bytes` points at them
    // inside the builder's buffer.
    const auto data = builder.CreateUninitializedVector(row_bytes * rows.rows, 1, &bytes);
    CheckpointFill fill;
    // The current pointer plus the size is the buffer's end, so this is the data's distance from
    // the end. For example, data starting 5000 bytes before the end gives 5000.
    fill.offset = static_cast<size_t>(builder.GetCurrentBufferPointer() + builder.GetSize() - bytes);
    // A continuous matrix is copied as one span. A view is copied as one span per row, because its
    // rows lie a parent's step apart.
    if (rows.isContinuous()) {
        fill.parts.emplace_back(rows.ptr(), row_bytes * rows.rows);
    } else {
        for (int r = 0; r < rows.rows; ++r) {
            fill.parts.emplace_back(rows.ptr(r), row_bytes);
        }
    }
    // The fill holds pointers into the rows, not copies, so the rows must stay alive and unchanged
    // until the checkpoint is written.
    fills.push_back(std::move(fill));
    // The raw offset of the uninitialised vector becomes the blob's data field.
    return fb::CreateCheckpointBlob(builder, flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(data));
}

// A byte vector made like create_blob's, its bytes read from `bytes` as the checkpoint is written.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> create_bytes(flatbuffers::FlatBufferBuilder &builder,
                                                               const std::vector<uint8_t> &bytes,
                                                               std::vector<CheckpointFill> &fills) {
    // The resume state is stored as a byte vector with alignment 1, laid out and recorded as a
    // blob is.
    uint8_t *data = nullptr;
    const auto vector = builder.CreateUninitializedVector(bytes.size(), 1, &data);
    CheckpointFill fill;
    fill.offset = static_cast<size_t>(builder.GetCurrentBufferPointer() + builder.GetSize() - data);
    // The span points into `bytes`, which must outlive the write just as the rows must.
    fill.parts.emplace_back(bytes.data(), bytes.size());
    fills.push_back(std::move(fill));
    return flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(vector);
}

cv::Mat rows_from_blob(const fb::CheckpointBlob *blob, uint64_t rows_per_batch, int type, const char *what) {
    // A missing blob, or one with no bytes, gives an empty matrix, the same form
    // check_pending_rows lets through on save.
    if (blob == nullptr || blob->data() == nullptr || blob->data()->size() == 0) {
        return cv::Mat();
    }
    const size_t bytes = blob->data()->size();
    const size_t element = CV_ELEM_SIZE(type);
    // The row count must fit the int that cv::Mat takes, and the bytes must split into that many
    // rows of whole elements. For example, 4096 rows of CV_32FC2 (8 bytes each) in 33554432 bytes
    // gives 1024 columns; 33554436 bytes throws.
    if (rows_per_batch == 0 || rows_per_batch > static_cast<uint64_t>(INT32_MAX) ||
        bytes % (rows_per_batch * element) != 0) {
        throw std::runtime_error(
            fmt::format("Checkpoint {} rows of {} bytes do not fill {} rows per batch", what, bytes, rows_per_batch));
    }
    const int rows = static_cast<int>(rows_per_batch);
    const int cols = static_cast<int>(bytes / rows_per_batch / element);
    // A freshly allocated matrix is continuous, so one memcpy fills every row.
    cv::Mat out(rows, cols, type);
    std::memcpy(out.data, blob->data()->data(), bytes);
    return out;
}

const fb::CheckpointFilePos &required(const fb::CheckpointFilePos *pos, const char *field) {
    // A position or its file name missing from the table throws here, before its name() is read.
    if (pos == nullptr || pos->name() == nullptr) {
        throw std::runtime_error(fmt::format("Level 0 checkpoint has no {}", field));
    }
    return *pos;
}

} // namespace

Level0CheckpointInfo::Level0CheckpointInfo(bool pass_complete, uint64_t pass_index, uint64_t firstActiveFreqInd,
                                           uint64_t window_tiles, bool pass_level, uint64_t time_index, double progress,
                                           uint64_t block_sample_offset, uint64_t prior_file_index,
                                           uint64_t prior_block_index, int64_t batch_sample_offset, double band_low_hz,
                                           uint64_t active_channels, const cv::Mat *power_rows,
                                           const std::vector<cv::Mat> *iq_rows)
    : pass_complete(pass_complete), pass_index(pass_index), firstActiveFreqInd(firstActiveFreqInd),
      window_tiles(window_tiles), pass_level(pass_level), time_index(time_index), progress(progress),
      block_sample_offset(block_sample_offset), prior_file_index(prior_file_index),
      prior_block_index(prior_block_index), batch_sample_offset(batch_sample_offset), band_low_hz(band_low_hz),
      active_channels(active_channels) {
    // The record gets its own deep copy, independent of the converter's buffers. An empty source
    // leaves the member empty.
    if (power_rows != nullptr) {
        power_rows->copyTo(this->power_rows);
    }
    if (iq_rows != nullptr) {
        // Each channel's matrix is copied separately, in the given order, which is the order the
        // blobs are saved and loaded in.
        this->iq_rows.reserve(iq_rows->size());
        for (const cv::Mat &rows : *iq_rows) {
            this->iq_rows.emplace_back();
            rows.copyTo(this->iq_rows.back());
        }
    }
}

PreparedLevel0Checkpoint::PreparedLevel0Checkpoint() = default;
PreparedLevel0Checkpoint::~PreparedLevel0Checkpoint() = default;

Level0ReaderPosition level0_reader_position(const GuppiReader &reader) {
    // The fields follow the member order of Level0ReaderPosition: name, byte position, file index,
    // block index.
    return {reader.current_file_name(), reader.file_pos(), reader.file_index(), reader.block_index()};
}

std::unique_ptr<PreparedLevel0Checkpoint>
prepare_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection, const std::shared_ptr<GuppiReader> &reader,
                          const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                          const std::shared_ptr<CheckpointedTileWriter> &iq_writer, uint64_t rows_per_batch,
                          std::shared_ptr<const Level0CheckpointInfo> held,
                          const std::shared_ptr<spdlog::logger> &logger) {
    // The reader's position is taken now, at the moment the checkpoint is prepared.
    return prepare_level0_checkpoint(collection, level0_reader_position(*reader), tile_writer, iq_writer,
                                     rows_per_batch, std::move(held), logger);
}

std::unique_ptr<PreparedLevel0Checkpoint>
prepare_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection, const Level0ReaderPosition &reader,
                          const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                          const std::shared_ptr<CheckpointedTileWriter> &iq_writer, uint64_t rows_per_batch,
                          std::shared_ptr<const Level0CheckpointInfo> held,
                          const std::shared_ptr<spdlog::logger> &logger) {
    // `held` must not be null. The whole checkpoint is built from this record.
    const Level0CheckpointInfo &info = *held;
    // The shapes are checked before anything is synced or built, so a malformed record throws
    // without side effects. IQ rows are checked only when there is an IQ writer, since only then
    // are they stored.
    check_pending_rows(info.power_rows, CV_32FC1, rows_per_batch, "power");
    if (iq_writer) {
        for (const cv::Mat &rows : info.iq_rows) {
            check_pending_rows(rows, CV_32FC2, rows_per_batch, "IQ");
        }
    }

    auto prepared = std::make_unique<PreparedLevel0Checkpoint>();
    // Room for everything from the start: growing would copy the unwritten blobs' space too.
    size_t capacity = info.power_rows.total() * info.power_rows.elemSize() + info.resume_state.size() + 65536;
    for (const cv::Mat &rows : info.iq_rows) {
        capacity += rows.total() * rows.elemSize();
    }
    prepared->builder = std::make_unique<flatbuffers::FlatBufferBuilder>(capacity);
    flatbuffers::FlatBufferBuilder &builder = *prepared->builder;
    std::vector<CheckpointFill> &fills = prepared->fills;
    // The raw-file position comes from the snapshot, not from a live reader that may have moved
    // on.
    const auto raw_file = fb::CreateCheckpointFilePosDirect(builder, reader.file_name.c_str(), reader.file_pos);
    const fb::CheckpointBlockPos reader_pos(reader.file_index, reader.block_index);

    // What the checkpoint names is on the disk before it can be: a power loss keeps the checkpoint or an older one,
    // never one counting bytes that were lost.
    tile_writer->sync_files();
    if (iq_writer) {
        iq_writer->sync_files();
    }
    // The positions are read after the sync, so each recorded offset counts only bytes already on
    // the disk.
    const auto zls_file =
        fb::CreateCheckpointFilePosDirect(builder, tile_writer->data_path().c_str(), tile_writer->data_pos());
    const uint64_t zls_file_index = tile_writer->data_file_index();
    const auto zlm_file =
        fb::CreateCheckpointFilePosDirect(builder, tile_writer->meta_path().c_str(), tile_writer->meta_pos());

    // Without an IQ writer these offsets stay null, so the IQ file fields are left out and the IQ
    // file index is stored as 0.
    flatbuffers::Offset<fb::CheckpointFilePos> iqs_file;
    flatbuffers::Offset<fb::CheckpointFilePos> iqm_file;
    uint64_t iqs_file_index = 0;
    if (iq_writer) {
        iqs_file = fb::CreateCheckpointFilePosDirect(builder, iq_writer->data_path().c_str(), iq_writer->data_pos());
        iqm_file = fb::CreateCheckpointFilePosDirect(builder, iq_writer->meta_path().c_str(), iq_writer->meta_pos());
        iqs_file_index = iq_writer->data_file_index();
    }

    flatbuffers::Offset<fb::CheckpointBlob> power_rows;
    // No pending power rows means no blob; the load then sees a null field and returns an empty
    // matrix.
    if (!info.power_rows.empty()) {
        power_rows = create_blob(builder, info.power_rows, fills);
    }

    std::vector<flatbuffers::Offset<fb::CheckpointBlob>> iq_offsets;
    if (iq_writer && !info.iq_rows.empty()) {
        for (const cv::Mat &rows : info.iq_rows) {
            iq_offsets.push_back(create_blob(builder, rows, fills));
        }
    }
    // The vector of IQ blobs is always created, and it is empty when there is no IQ writer.
    const auto iq_rows = builder.CreateVector(iq_offsets);
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> resume_state;
    if (!info.resume_state.empty()) {
        resume_state = create_bytes(builder, info.resume_state, fills);
    }

    const std::string zlm_hash = tile_writer->meta_hash();
    logger->debug("zlm_hash: {}", zlm_hash);
    const std::string zlm_path = tile_writer->meta_path();
    // The whole ".zlm" file is hashed again from the disk. If it differs from the writer's running
    // digest, this throws before any file is written.
    const std::string file_hash = blake3_file_hex(zlm_path);
    if (file_hash != zlm_hash) {
        throw std::runtime_error(
            fmt::format("Meta file {} has hash {} but expected {}", zlm_path, file_hash, zlm_hash));
    }
    // Without an IQ writer the IQ hash is an empty string, stored both in the checkpoint and as
    // iqmHash.
    const std::string iqm_hash = iq_writer ? iq_writer->meta_hash() : std::string();
    logger->debug("iqm_hash: {}", iqm_hash);

    const auto zlm_hash_offset = builder.CreateString(zlm_hash);
    const auto iqm_hash_offset = builder.CreateString(iqm_hash);
    // The arguments follow the field order of the generated CreateCheckpointLevel0, so any
    // reordering must match the schema.
    const auto level0 = fb::CreateCheckpointLevel0(
        builder, info.pass_complete, info.pass_index, info.firstActiveFreqInd, info.window_tiles, info.pass_level,
        info.time_index, info.progress, info.block_sample_offset, info.prior_file_index, info.prior_block_index,
        info.batch_sample_offset, info.band_low_hz, info.active_channels, power_rows, iq_rows, raw_file, &reader_pos,
        zls_file, zls_file_index, zlm_file, iqs_file, iqs_file_index, iqm_file, rows_per_batch, zlm_hash_offset,
        iqm_hash_offset, resume_state);
    // After Finish the buffer size is final, so the distances from the end can now become offsets.
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVEL0, level0));
    // From distances to the end to offsets from the start; blobs made later lie nearer the start.
    for (CheckpointFill &fill : fills) {
        // For example, a finished size of 70000 and a distance of 5000 give offset 65000 from the
        // start.
        fill.offset = builder.GetSize() - fill.offset;
    }
    // The fills are sorted by offset, so that they run in file order when the checkpoint is
    // written.
    std::sort(fills.begin(), fills.end(),
              [](const CheckpointFill &a, const CheckpointFill &b) { return a.offset < b.offset; });

    // The caller's collection keeps the new hashes. The description below is a copy, so later
    // changes to `collection` do not reach what is written.
    collection->zlmHash = zlm_hash;
    collection->iqmHash = iqm_hash;
    prepared->description = std::make_shared<ZLCMetadata>(*collection);
    prepared->out_dir = tile_writer->out_dir();
    // The record stays held with the checkpoint, since the fills point into its rows until
    // write_level0_checkpoint runs.
    prepared->info = std::move(held);
    return prepared;
}

void write_level0_checkpoint(const PreparedLevel0Checkpoint &checkpoint,
                             const std::shared_ptr<spdlog::logger> &logger) {
    // The description is written before the checkpoint, and a failed description write throws
    // before the checkpoint is touched.
    if (!write_collection_details(checkpoint.out_dir, checkpoint.description, logger, true)) {
        throw std::runtime_error("Failed to save zlc_metadata during checkpoint");
    }
    // write_checkpoint writes the builder's buffer, with the unwritten ranges taken from the
    // fills.
    write_checkpoint(checkpoint.out_dir, checkpoint.description, *checkpoint.builder, checkpoint.fills, logger);
}

void save_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection, const std::shared_ptr<GuppiReader> &reader,
                            const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                            const std::shared_ptr<CheckpointedTileWriter> &iq_writer, uint64_t rows_per_batch,
                            const Level0CheckpointInfo &info, const std::shared_ptr<spdlog::logger> &logger) {
    // Written at once: the record is the caller's, held only for the call.
    const std::shared_ptr<const Level0CheckpointInfo> borrowed(std::shared_ptr<void>(), &info);
    const auto prepared =
        prepare_level0_checkpoint(collection, reader, tile_writer, iq_writer, rows_per_batch, borrowed, logger);
    write_level0_checkpoint(*prepared, logger);
}

std::shared_ptr<Level0CheckpointInfo> load_level0_checkpoint(const std::shared_ptr<ZLCMetadata> &collection,
                                                             const std::vector<std::vector<std::string>> &passes,
                                                             std::shared_ptr<GuppiReader> &reader,
                                                             const std::shared_ptr<CheckpointedTileWriter> &tile_writer,
                                                             const std::shared_ptr<CheckpointedTileWriter> &iq_writer,
                                                             const std::shared_ptr<spdlog::logger> &logger) {
    logger->debug("loading checkpoint");
    const std::string out_dir = tile_writer->out_dir();
    std::vector<uint8_t> buffer;
    // `root` points into `buffer`, so `buffer` must stay alive for as long as any field is read.
    const fb::Checkpoint *root = read_checkpoint(out_dir, collection, buffer, logger);
    // A missing or foreign checkpoint returns null so the stage starts over. Damaged or
    // mismatching content past this point throws instead.
    if (root == nullptr) {
        logger->info("Failed to load checkpoint");
        return nullptr;
    }
    if (root->stage() != CHECKPOINT_LEVEL0) {
        logger->info("Checkpoint file is not a level 0 checkpoint");
        return nullptr;
    }
    const fb::CheckpointLevel0 *l0 = root->level0();
    if (l0 == nullptr) {
        logger->error("Level 0 checkpoint is null");
        return nullptr;
    }

    // The row count comes from the checkpoint itself, so the blobs are rebuilt with the shape they
    // were saved with.
    const uint64_t rows_per_batch = l0->rows_per_batch();
    const cv::Mat power_rows = rows_from_blob(l0->power_rows(), rows_per_batch, CV_32FC1, "power");
    std::vector<cv::Mat> iq_rows;
    if (l0->iq_rows() != nullptr) {
        for (const fb::CheckpointBlob *blob : *l0->iq_rows()) {
            iq_rows.push_back(rows_from_blob(blob, rows_per_batch, CV_32FC2, "IQ"));
        }
    }
    // The rows are passed by pointer, so the constructor deep-copies them into the record.
    auto info = std::make_shared<Level0CheckpointInfo>(
        l0->pass_complete(), l0->pass_index(), l0->firstActiveFreqInd(), l0->window_tiles(), l0->pass_level(),
        l0->time_index(), l0->progress(), l0->block_sample_offset(), l0->prior_file_index(), l0->prior_block_index(),
        l0->batch_sample_offset(), l0->band_low_hz(), l0->active_channels(), &power_rows, &iq_rows);
    if (l0->resume_state() != nullptr) {
        info->resume_state.assign(l0->resume_state()->begin(), l0->resume_state()->end());
    }

    // Every required position is checked before a reader is built or any writer is re-opened.
    const fb::CheckpointFilePos &raw_file = required(l0->raw_file(), "raw file position");
    const fb::CheckpointFilePos &zls_file = required(l0->zls_file(), "zls file position");
    const fb::CheckpointFilePos &zlm_file = required(l0->zlm_file(), "zlm file position");
    if (l0->reader_pos() == nullptr) {
        throw std::runtime_error("Level 0 checkpoint has no reader position");
    }
    const uint64_t file_index = l0->reader_pos()->file_index();
    const uint64_t block_index = l0->reader_pos()->block_index();

    // The bounds check comes before `passes` is indexed.
    if (info->pass_index >= passes.size()) {
        throw std::runtime_error(
            fmt::format("Checkpoint pass index {} is outside the {} passes", info->pass_index, passes.size()));
    }
    // The caller's reader pointer is replaced by a new reader over the saved pass's files.
    reader = std::make_shared<GuppiReader>(passes[info->pass_index], collection->swapIQ, collection->invChanOrder);
    if (!reader->skip_to_block(file_index, static_cast<int64_t>(block_index))) {
        throw std::runtime_error(fmt::format("Failed to skip to block {} in file {}", block_index, file_index));
    }
    logger->debug("Skipped to block {} in file {}", block_index, file_index);

    const std::string saved_name = raw_file.name()->str();
    // Only the file names are compared, not whole paths. This happens only while the window is
    // unfinished.
    if (!info->pass_level) {
        // By name, as the tile files are: a data directory moved or mounted elsewhere keeps its job's checkpoints.
        if (std::filesystem::path(reader->current_file_name()).filename() !=
            std::filesystem::path(saved_name).filename()) {
            throw std::runtime_error(fmt::format("Checkpoint file has guppi file {} but expected {}", saved_name,
                                                 reader->current_file_name()));
        }
    } else if (!reader->at_end_of_files() && collection->limitNumFFTs == 0) {
        throw std::runtime_error("Checkpoint file has pass complete but reader is not at EOF");
    }
    // Block and position are proven where the skip left the reader, before a finished window rewinds it: a window
    // cut short by the FFT limit ends mid-file, and after the rewind it could never match.
    if (reader->block_index() != static_cast<int64_t>(block_index)) {
        throw std::runtime_error(fmt::format("Failed to verify block {} in file {}. Reader at block {} instead.",
                                             block_index, file_index, reader->block_index()));
    }
    // The reader's byte position must equal the offset saved with the raw-file name.
    if (reader->file_pos() != raw_file.offset()) {
        throw std::runtime_error(fmt::format("Failed to verify position {} in file {}. At file offset {} instead.",
                                             raw_file.offset(), saved_name, reader->file_pos()));
    }
    if (info->pass_level) {
        // The rewind comes only after both checks, so the checks see the position that was saved.
        reader->rewind();
    }
    // These record where the reader stood, so the caller can return it there after rebuilding the
    // converter.
    info->reader_file_index = file_index;
    info->reader_block_index = block_index;

    // A checkpoint without a hash passes an empty string to the writer.
    tile_writer->load_checkpoint(zlm_file.name()->str(), zls_file.name()->str(), zlm_file.offset(), zls_file.offset(),
                                 l0->zls_file_index(), l0->zlm_hash() ? l0->zlm_hash()->str() : std::string());
    if (iq_writer) {
        logger->debug("Advance iq writer");
        // The IQ file positions are required only when an IQ writer exists.
        const fb::CheckpointFilePos &iqs_file = required(l0->iqs_file(), "iqs file position");
        const fb::CheckpointFilePos &iqm_file = required(l0->iqm_file(), "iqm file position");
        iq_writer->load_checkpoint(iqm_file.name()->str(), iqs_file.name()->str(), iqm_file.offset(), iqs_file.offset(),
                                   l0->iqs_file_index(), l0->iqm_hash() ? l0->iqm_hash()->str() : std::string());
    }

    const std::string stored_path = zlc_path(out_dir, tile_writer->collection_id());
    // The stored description is loaded with the collection's own key and IV.
    const auto stored = load_zlc_file(stored_path, logger, collection->encryption_key, collection->encryption_iv);
    if (!stored || !stored->metadata) {
        throw std::runtime_error(fmt::format("Failed to load collection description {} for checkpoint", stored_path));
    }
    // The power bounds are copied into `collection` before the collection ID is compared below.
    collection->bounds.power = stored->metadata->bounds.power;
    // The stored description must be this collection's: a description of another one left in its place (same key)
    // says nothing about these files.
    if (stored->metadata->basename != tile_writer->collection_id()) {
        throw std::runtime_error(
            fmt::format("Collection ID mismatch: {} vs {}", stored->metadata->basename, tile_writer->collection_id()));
    }
    return info;
}

} // namespace zelvane
