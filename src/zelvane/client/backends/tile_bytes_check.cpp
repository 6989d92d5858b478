// Tile byte checks shared by the local, HTTP and cloud backends.
#include "zelvane/client/backends/tile_bytes_check.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/zls_tile_generated.h"

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace zelvane {

// Checks a tile's fetched bytes before a view reads them. check_tile_bytes compares an optional
// blake3 digest, then verifies the flatbuffer as an IQ or spectrogram tile. check_tile_key then
// compares the verified tile's key fields with its index record. Every step empties `out` on
// failure and returns at once on empty bytes, so one failure carries through to the caller.
// is_digest_text tests a digest's text form.
bool is_digest_text(const std::string &text) {
    return text.size() == 2 * DIGEST_SIZE && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void check_tile_bytes(spdlog::logger &logger, const char *what, bool iq, bool check_hash, const std::string &collect_id,
                      const TileDigest &digest, const std::string &key_text, std::vector<uint8_t> &out) {
    // Empty bytes, from a failed read or an earlier check, are left as they are.
    if (out.empty())
        return;
    if (check_hash) {
        uint8_t computed[DIGEST_SIZE];
        blake3_digest(out.data(), out.size(), computed);
        // The key goes only to the debug log; the error line names just the collection.
        if (digest_differs(computed, digest.data())) {
            logger.debug("{}: hash mismatch for {} {}", what, collect_id, key_text);
            logger.error("{}: hash mismatch for {}", what, collect_id);
            // clear keeps the storage, so the fill is what overwrites the mismatching bytes held
            // there.
            std::fill(out.begin(), out.end(), 0);
            out.clear();
            return;
        }
    }
    // Runs even with hash checks off: the Get calls in check_tile_key read fields only of a buffer
    // verified here.
    flatbuffers::Verifier verifier(out.data(), out.size());
    const bool valid = iq ? VerifyIQSTileBuffer(verifier) : VerifyZLSTileBuffer(verifier);
    if (!valid) {
        logger.error("{}: {} of {} is not a valid tile record", what, key_text, collect_id);
        out.clear();
    }
}

void check_tile_key(spdlog::logger &logger, const std::string &collect_id, const ZelMetadatum &record,
                    std::vector<uint8_t> &out) {
    if (out.empty())
        return;
    const auto *tile = GetZLSTile(out.data());
    // All four of ti, fi, tz and fz must equal the record's; any difference empties `out`.
    if (tile->ti() != record.ti || tile->fi() != record.fi || tile->tz() != record.tz || tile->fz() != record.fz) {
        logger.error("get_zls: the tile at {} of {} is not the indexed tile", record.key_text(), collect_id);
        out.clear();
    }
}

void check_tile_key(spdlog::logger &logger, const std::string &collect_id, const IQMetadatum &record,
                    std::vector<uint8_t> &out) {
    if (out.empty())
        return;
    const auto *tile = GetIQSTile(out.data());
    // Same test for IQ tiles, on ti, fi, fes and ci.
    if (tile->ti() != record.ti || tile->fi() != record.fi || tile->fes() != record.fes || tile->ci() != record.ci) {
        logger.error("get_iq: the tile at {} of {} is not the indexed tile", record.key_text(), collect_id);
        out.clear();
    }
}

} // namespace zelvane
