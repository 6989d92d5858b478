// The checks every backend makes on a tile's bytes before a view may read them: digest, record structure and key.
// Functions of the bytes and records handed in: any thread may call them (the views' tile workers do, through
// their backend).
#pragma once

#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_metadatum.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

// Exactly 64 lowercase hexadecimal digits: a blake3 digest as descriptions carry it. An index whose expected digest
// is not of this form is never taken as checked.
bool is_digest_text(const std::string &text);

// With `check_hash`, the blake3 of `out` against `digest` (a mismatch logs "{what}: hash mismatch for {collect id}"
// and zero-fills the bytes); always a flatbuffers verification as a spectrogram or IQ tile record, so that nothing
// reads a field of an unchecked buffer. `out` is emptied on any failure.
void check_tile_bytes(spdlog::logger &logger, const char *what, bool iq, bool check_hash, const std::string &collect_id,
                      const TileDigest &digest, const std::string &key_text, std::vector<uint8_t> &out);

// Whether a verified tile record is the tile its index record names; `out` is emptied with an error when not.
void check_tile_key(spdlog::logger &logger, const std::string &collect_id, const ZelMetadatum &record,
                    std::vector<uint8_t> &out);
void check_tile_key(spdlog::logger &logger, const std::string &collect_id, const IQMetadatum &record,
                    std::vector<uint8_t> &out);

} // namespace zelvane
