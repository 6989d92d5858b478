// The job checkpoint "{basename}.chk": one encrypted buffer that every step of a job replaces whole, so that a
// stopped job resumes at the step where it stopped.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;
namespace fb {
struct Checkpoint;
struct CheckpointInputDigests;
} // namespace fb

// Values of the root's `stage`.
inline constexpr int8_t CHECKPOINT_KEY_CREATED = -2;
inline constexpr int8_t CHECKPOINT_RESERVED = -1;
inline constexpr int8_t CHECKPOINT_LEVEL0 = 0;
inline constexpr int8_t CHECKPOINT_STAGE2 = 1;
inline constexpr int8_t CHECKPOINT_LEVELN = 2;
inline constexpr int8_t CHECKPOINT_FINALIZE = 3;

// Values of the finalize table's `step`.
inline constexpr uint8_t FINALIZE_STARTED = 0;
inline constexpr uint8_t FINALIZE_PUBLISHED = 1;
inline constexpr uint8_t FINALIZE_CLEANED = 2;

// Encrypts the finished buffer (root `Checkpoint`, no identifier) under the collection's key and IV and replaces
// "{basename}.chk" in the directory through a temporary file. The previous checkpoint stays intact until the new one
// is complete on disk. Throws std::runtime_error on any failure.
void write_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                      flatbuffers::FlatBufferBuilder &builder, const std::shared_ptr<spdlog::logger> &logger);

// A region of a finished buffer that was left unwritten in it (an uninitialised vector): its bytes are the parts,
// read from where they are. Large pending data is so written without copying it into the buffer first.
struct CheckpointFill {
    size_t offset = 0; // from the start of the finished buffer
    std::vector<std::span<const uint8_t>> parts;
};

// write_checkpoint of the buffer with the fills' bytes in their regions; the fills are in rising offset, none
// overlapping another or reaching beyond the buffer (else std::runtime_error before anything is written).
void write_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                      flatbuffers::FlatBufferBuilder &builder, const std::vector<CheckpointFill> &fills,
                      const std::shared_ptr<spdlog::logger> &logger);

// Reads, decrypts and verifies the collection's checkpoint into `buffer`; returns its root inside `buffer`, valid as
// long as the buffer lives unchanged. A missing, unreadable, empty or unverifiable file gives null after a warning.
// A file that does not decrypt throws "Failed to decrypt checkpoint file"; one whose content no longer matches the
// digest written with it throws "Checkpoint file {} is damaged: ...", so damaged state is never resumed. Files
// written before checkpoints carried a digest read as before.
const fb::Checkpoint *read_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                                      std::vector<uint8_t> &buffer, const std::shared_ptr<spdlog::logger> &logger);

// Runs at the start of every write_checkpoint while set (empty by default). Tests end the process there to leave
// exactly what a crash between a stage's description and its checkpoint leaves behind.
void set_checkpoint_write_hook(std::function<void()> hook);

// What the stages after the first check their input against; every checkpoint from the merge's on carries it.
struct StageInputDigests {
    std::string fragmented_zlm; // stage one's finished index files
    std::string fragmented_iqm;
    int64_t merged_zlm_size = -1; // the merged index as the merge left it; -1: not known
    std::string merged_zlm;
};

// The digests a checkpoint carries (none for stage one's or older checkpoints).
StageInputDigests stage_input_digests(const fb::Checkpoint &root);
flatbuffers::Offset<fb::CheckpointInputDigests> create_input_digests(flatbuffers::FlatBufferBuilder &builder,
                                                                     const StageInputDigests &digests);

// A merge checkpoint: begun (`done` false) or finished, for the fragmented index digests in `digests`.
void save_stage2_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection, bool done,
                            const StageInputDigests &digests, const std::shared_ptr<spdlog::logger> &logger);

// A checkpoint holding only `stage` (for instance CHECKPOINT_KEY_CREATED).
void save_simple_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection, int8_t stage,
                            const std::shared_ptr<spdlog::logger> &logger);

// A finalize checkpoint (stage 3) with its step; the finalize table is present even for step 0.
void save_finalize_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                              uint8_t step, const std::shared_ptr<spdlog::logger> &logger,
                              const StageInputDigests &digests = {});

} // namespace zelvane
