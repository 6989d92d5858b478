// Writing, reading and verifying the encrypted job checkpoint.
#include "zelvane/server/engine/checkpoint_file.h"

#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/engine/safe_write_failure.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace zelvane {
namespace {

// The decrypted file is the checkpoint buffer followed by the blake3 digest of that buffer and this mark. The digest
// sits between the buffer and the mark, so damage that spoils the mark (one garbled cipher block and one flipped bit
// after it) never reaches the buffer: a file without the mark is either an older one or one whose buffer is intact.
constexpr char DIGEST_MARK[] = {'z', 'c', 'h', 'k', 'd', 'g', 's', 't'};
// The trailer is the digest followed by the mark, so it is DIGEST_SIZE plus eight bytes long.
constexpr size_t TRAILER_SIZE = DIGEST_SIZE + sizeof(DIGEST_MARK);

// A function-local static is created on first use. All checkpoint writes in the process share this
// one slot.
std::function<void()> &write_hook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace

// Replaces any earlier hook; an empty function turns the hook off.
void set_checkpoint_write_hook(std::function<void()> hook) {
    write_hook() = std::move(hook);
}

void write_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                      flatbuffers::FlatBufferBuilder &builder, const std::shared_ptr<spdlog::logger> &logger) {
    // With no fills, the whole finished buffer becomes one plain piece.
    write_checkpoint(directory, collection, builder, {}, logger);
}

void write_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                      flatbuffers::FlatBufferBuilder &builder, const std::vector<CheckpointFill> &fills,
                      const std::shared_ptr<spdlog::logger> &logger) {
    const uint8_t *buffer = builder.GetBufferPointer();
    const size_t size = builder.GetSize();
    // The plain pieces are spans in file order: gaps of the builder's buffer between fills, each
    // fill's parts, and finally the trailer.
    std::vector<std::span<const uint8_t>> plain;
    size_t at = 0;
    for (const CheckpointFill &fill : fills) {
        size_t length = 0;
        for (const auto &part : fill.parts) {
            length += part.size();
        }
        // Checking `fill.offset < at` rejects fills that overlap or are out of order. The offset
        // is checked against size first, so `size - fill.offset` cannot wrap. Example: size 100
        // and a fill at 40 with parts of 10 and 5 bytes give the pieces [0,40), 10 bytes, 5 bytes
        // and [55,100).
        if (fill.offset < at || fill.offset > size || length > size - fill.offset) {
            throw std::runtime_error(fmt::format("Checkpoint data of {} bytes at {} does not fit a buffer of {}",
                                                 length, fill.offset, size));
        }
        plain.emplace_back(buffer + at, fill.offset - at);
        plain.insert(plain.end(), fill.parts.begin(), fill.parts.end());
        at = fill.offset + length;
    }
    plain.emplace_back(buffer + at, size - at);
    // The hook runs before any digest or file work, so a process that ends here leaves the
    // previous checkpoint untouched.
    if (write_hook())
        write_hook()();
    std::array<uint8_t, TRAILER_SIZE> trailer{};
    // The digest covers the pieces in order, which is the same as a digest of the gathered
    // content. read_checkpoint recomputes it over the decrypted bytes in front of the trailer.
    blake3_digest(plain, trailer.data());
    // The mark fills the last bytes of the trailer, after the DIGEST_SIZE digest bytes that
    // blake3_digest wrote at its start.
    std::copy(std::begin(DIGEST_MARK), std::end(DIGEST_MARK), trailer.end() - sizeof(DIGEST_MARK));
    // The trailer goes last so that it is encrypted with the rest and sits at the very end of the
    // decrypted file.
    plain.emplace_back(trailer);
    const std::string path = chk_path_with_dir(directory, collection->basename);
    // The temporary path appears only in the error messages below.
    const std::string tmp_path = path + ".tmp";
    // The cipher text goes to the file as it is made: a checkpoint with the pending rows of long spectra is hundreds
    // of MB, which a gathered copy would hold a second time.
    struct EncryptionFailed {};
    try {
        write_file_atomically(path, [&](const ByteSink &sink) {
            const auto to_file = [&sink](std::span<const uint8_t> piece) {
                sink(std::string_view(reinterpret_cast<const char *>(piece.data()), piece.size()));
            };
            if (!encrypt_pieces(plain, collection->encryption_key.data(), collection->encryption_iv.data(), to_file,
                                logger)) {
                throw EncryptionFailed{};
            }
        });
    } catch (const EncryptionFailed &) {
        throw std::runtime_error("Failed to encrypt checkpoint");
    } catch (const std::exception &error) {
        logger->error("{}", error.what());
        // The failed step chooses the message; OPEN and RENAME have their own, and WRITE falls
        // through to the general one.
        switch (safe_write_failed_step(error)) {
        case SafeWriteStep::OPEN:
            throw std::runtime_error(fmt::format("Failed to open checkpoint file {} for writing", tmp_path));
        case SafeWriteStep::RENAME:
            throw std::runtime_error(fmt::format("Failed to rename checkpoint file {} to {}", tmp_path, path));
        case SafeWriteStep::WRITE:
            break;
        }
        // A short or failed write (a full disk) never replaces the previous checkpoint.
        throw std::runtime_error(fmt::format("Failed to write checkpoint file {}", tmp_path));
    }
}

const fb::Checkpoint *read_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                                      std::vector<uint8_t> &buffer, const std::shared_ptr<spdlog::logger> &logger) {
    const std::string path = chk_path(directory, collection->basename);
    // The throwing form: "not found" reads as absent, any other failure to look is the caller's problem.
    if (!std::filesystem::exists(path)) {
        logger->warn("Checkpoint file {} does not exist", path);
        return nullptr;
    }
    // A folder opens for reading too, and its reported size can be enormous: only a regular file is read.
    std::error_code kind_error;
    // Using the error_code overload means that a failure to learn the file's kind reads as "not a
    // regular file" and gives null instead of throwing.
    std::FILE *file = std::filesystem::is_regular_file(path, kind_error) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (file == nullptr) {
        logger->warn("Failed to open {} for reading", path);
        return nullptr;
    }
    std::fseek(file, 0, SEEK_END);
    // ftell gives -1 on failure, which the negative check below catches.
    const long size = std::ftell(file);
    if (size < 0) {
        logger->warn("Failed to get size of {}", path);
        std::fclose(file);
        return nullptr;
    }
    // An empty file cannot hold even one cipher block, so it is treated as absent.
    if (size == 0) {
        logger->warn("File {} is empty", path);
        std::fclose(file);
        return nullptr;
    }
    std::fseek(file, 0, SEEK_SET);
    std::vector<uint8_t> cipher(static_cast<size_t>(size), 0);
    const size_t got = std::fread(cipher.data(), 1, cipher.size(), file);
    std::fclose(file);
    if (got != cipher.size()) {
        logger->warn("Failed to read entire file {}: {} vs {} bytes", path, got, size);
        return nullptr;
    }
    // Never the key or IV: log lines may leave the machine.
    logger->trace("Decrypting checkpoint file {}", path);
    // Unlike a missing or short file, a file that fails to decrypt throws rather than returning
    // null.
    if (!aes256cbc_decrypt(cipher, collection->encryption_key.data(), collection->encryption_iv.data(), buffer,
                           logger)) {
        logger->error("Checkpoint file {} does not decrypt", path);
        throw std::runtime_error("Failed to decrypt checkpoint file");
    }
    // The mark is checked only when the buffer can hold a whole trailer. Without the mark, the
    // whole decrypted buffer is taken as the checkpoint, as in files that have no digest. For
    // example, a buffer of TRAILER_SIZE + 500 bytes has 500 bytes of content.
    if (buffer.size() >= TRAILER_SIZE &&
        std::equal(std::begin(DIGEST_MARK), std::end(DIGEST_MARK), buffer.end() - sizeof(DIGEST_MARK))) {
        const size_t content = buffer.size() - TRAILER_SIZE;
        uint8_t digest[DIGEST_SIZE];
        blake3_digest(buffer.data(), content, digest);
        // A nonzero result from digest_differs means the stored and recomputed digests differ.
        if (digest_differs(digest, buffer.data() + content) != 0) {
            logger->error("Checkpoint file {} is damaged: its content does not match its digest", path);
            throw std::runtime_error(
                fmt::format("Checkpoint file {} is damaged: its content does not match its digest", path));
        }
        // Dropping the trailer leaves only the flatbuffer, so the verifier and GetCheckpoint see
        // the same bytes that write_checkpoint was given.
        buffer.resize(content);
    }
    // The verifier bounds-checks the buffer's offsets before GetCheckpoint is trusted to read it.
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    if (!fb::VerifyCheckpointBuffer(verifier)) {
        logger->warn("Failed to verify checkpoint file {}", path);
        return nullptr;
    }
    return fb::GetCheckpoint(buffer.data());
}

void save_simple_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection, int8_t stage,
                            const std::shared_ptr<spdlog::logger> &logger) {
    logger->debug("save_simple_checkpoint start");
    // 1024 is only the initial capacity; the builder grows as needed.
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(fb::CreateCheckpoint(builder, stage));
    write_checkpoint(directory, collection, builder, logger);
}

StageInputDigests stage_input_digests(const fb::Checkpoint &root) {
    const fb::CheckpointInputDigests *stored = nullptr;
    // The digests table is chosen by the root's stage. A stage without such a table, or one whose
    // table is absent, leaves every field at its default: empty strings and size -1.
    if (root.stage() == CHECKPOINT_STAGE2 && root.stage2() != nullptr)
        stored = root.stage2()->digests();
    else if (root.stage() == CHECKPOINT_LEVELN && root.levelN() != nullptr)
        stored = root.levelN()->digests();
    else if (root.stage() == CHECKPOINT_FINALIZE && root.finalize() != nullptr)
        stored = root.finalize()->digests();
    StageInputDigests digests;
    if (stored == nullptr)
        return digests;
    // An absent string field becomes an empty string.
    const auto text = [](const flatbuffers::String *value) { return value ? value->str() : std::string(); };
    digests.fragmented_zlm = text(stored->fragmented_zlm_hash());
    digests.fragmented_iqm = text(stored->fragmented_iqm_hash());
    digests.merged_zlm_size = stored->merged_zlm_size();
    digests.merged_zlm = text(stored->merged_zlm_hash());
    return digests;
}

flatbuffers::Offset<fb::CheckpointInputDigests> create_input_digests(flatbuffers::FlatBufferBuilder &builder,
                                                                     const StageInputDigests &digests) {
    // The Direct form copies the three strings into the builder as part of this call.
    return fb::CreateCheckpointInputDigestsDirect(builder, digests.fragmented_zlm.c_str(),
                                                  digests.fragmented_iqm.c_str(), digests.merged_zlm_size,
                                                  digests.merged_zlm.c_str());
}

void save_stage2_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection, bool done,
                            const StageInputDigests &digests, const std::shared_ptr<spdlog::logger> &logger) {
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto zlm_hash = builder.CreateString(digests.fragmented_zlm);
    const auto iqm_hash = builder.CreateString(digests.fragmented_iqm);
    // Flatbuffers need child objects finished before the table that refers to them begins, so the
    // strings and the digests table are built first.
    const auto stored = create_input_digests(builder, digests);
    const auto stage2 = fb::CreateCheckpointStage2(builder, done, zlm_hash, iqm_hash, stored);
    // The 0 is an absent offset for the field placed between stage and stage2 in the generated
    // argument order.
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_STAGE2, 0, stage2));
    write_checkpoint(directory, collection, builder, logger);
}

void save_finalize_checkpoint(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                              uint8_t step, const std::shared_ptr<spdlog::logger> &logger,
                              const StageInputDigests &digests) {
    logger->debug("save_finalize_checkpoint start");
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto stored = create_input_digests(builder, digests);
    const auto finalize = fb::CreateCheckpointFinalize(builder, step, stored);
    // The three zeros leave the fields before finalize absent, so only the finalize table is set.
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_FINALIZE, 0, 0, 0, finalize));
    write_checkpoint(directory, collection, builder, logger);
    logger->debug("save_finalize_checkpoint complete");
}

} // namespace zelvane
