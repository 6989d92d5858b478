// Reading collection description files (".zlc"): plain or AES-256-CBC encrypted FlatBuffers buffers.
// Functions of their arguments and the file system: any thread may call them; the named loggers handed in are safe to
// share.
#pragma once

#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flatbuffers {
class Verifier;
}
namespace spdlog {
class logger;
}

namespace zelvane {

namespace fb {
struct ZLCMetadata;
}

// A description lists the raw files, front-end settings and channels of one collection and a few texts: tens of
// kilobytes for the largest jobs. A file far beyond that is damaged or hostile and is refused before it is read.
inline constexpr uint64_t MAX_ZLC_FILE_BYTES = 16ULL << 20;

// The generated check of the root table and everything below it, plus the fields that a reader needs (description,
// iqFiles, bounds, tileSize, the UI spans, status and the inner strings and ranges).
bool verify_zlc_metadata(const fb::ZLCMetadata *root, flatbuffers::Verifier &verifier);

// Verifies the plain (already decrypted) buffer before any field is read, then builds the description; the basename
// is recomputed, never taken from the buffer. Nothing, after a warning ("Could not verify ZLCMetadata"), for a buffer
// that is short, corrupt, lacks a needed field, carries a malformed uuid, or an extent, grid or span that is not a
// finite number.
std::shared_ptr<ZLCMetadata> parse_zlc_metadata(const std::vector<uint8_t> &bytes,
                                                const std::shared_ptr<spdlog::logger> &logger);

// Reads, decrypts when both key and IV are given, and parses a description file. Every failure is a warning on
// `logger` and an empty result, never an exception; a wrong key ends in "Failed to decrypt {}". Only a regular file of
// at most MAX_ZLC_FILE_BYTES, opened without following a link, is read.
std::shared_ptr<ZelCollection> load_zlc_file(const std::string &path, const std::shared_ptr<spdlog::logger> &logger,
                                             const std::optional<CollectionKey> &key = std::nullopt,
                                             const std::optional<CollectionIV> &iv = std::nullopt);

} // namespace zelvane
